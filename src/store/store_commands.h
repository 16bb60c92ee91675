#pragma once
// The page's commands over the captures folder: listing, single capture files, pending-upload measures.

namespace airgauge {

void register_capture_store_commands();

}  // namespace airgauge
