#pragma once

// Agent providers: manifests, the catalog, user providers and the configuration-file editors.
