// The shared state objects registered at start-up, one per type. Each feature owns its own type in
// its own namespace; this header only gathers them for the setup step and its tests.
#pragma once

#include "src/brand/desktop_brand.h"          // desktop_brand::DesktopBrand
#include "src/browser/marketing_browser.h"    // marketing_browser::MarketingBrowser
#include "src/dictation/dictation.h"                // dictation::Dictation
#include "src/exports/video_export.h"         // video_export::VideoExports
#include "src/organizer/organizer_commands.h" // organizer_commands::OrganizerPlans
#include "src/service/sidecar_process.h"      // sidecar_process::ServerProcess
#include "src/system/keep_awake.h"            // keep_awake::KeepAwake
#include "src/updates/pending_update.h"       // update_commands::PendingUpdate
