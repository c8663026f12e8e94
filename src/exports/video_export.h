// Streaming video exports. Not built yet: its shared state is registered empty so that the
// registry's order is that of the full program.
#pragma once

namespace video_export {

// Streaming video exports by receipt, and the saved export paths.
struct VideoExports {};

}  // namespace video_export
