#pragma once

// The collaboration store: the ledger of tasks, rounds, actions, messages and deliveries.
#include "LirvexCore/collab-store/CollabMigration.h"
#include "LirvexCore/collab-store/CollabRecords.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/collab-store/CollabStoreError.h"
#include "LirvexCore/collab-store/CollabTaskSnapshot.h"
#include "LirvexCore/collab-store/CollabVocabulary.h"
#include "LirvexCore/collab-store/LirvexPack.h"
#include "LirvexCore/collab-store/LirvexPackFormat.h"
#include "LirvexCore/collab-store/LirvexPackTransfer.h"
