// The file layer the SQLite connections open their files through.
#pragma once

namespace zivudez::database {

// The name of the system's file layer with the write-ahead log frames of a
// commit written together, registered at the first call; null if the system's
// layer is missing (then SQLite's default serves).
const char* FrameWritingVFS();

}  // namespace zivudez::database
