#pragma once

// The collaboration store: the ledger of tasks, rounds, actions, messages and deliveries.
