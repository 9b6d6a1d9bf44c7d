// Files a host writes are written whole or not at all: the bytes go to a
// temporary file in the same folder, flushed to the disk, which then takes
// the file's name at once (rename). A write that fails part way (a full
// disk, a read-only or vanished folder) leaves nothing behind, and a file of
// the name that was there stays as it was.
#ifndef KEST_TOOL_OUTPUT_FILE_H
#define KEST_TOOL_OUTPUT_FILE_H

#include <string>

namespace kest_tool {

// False, with error ("cannot write 'PATH': why"), when the file could not be
// written whole.
bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string& error);

// Whether a file can be created in the folder: one is created and removed
// again. False with why (the system's words) when not.
bool CanWriteIn(const std::string& folder, std::string& why);

// The folder a path names its file in ("." for a bare name).
std::string FolderOf(const std::string& path);

// Before a run: the folder of an option (made when it is missing) takes
// files, or the folder of an option's file does. False with a message that
// names the option.
bool CheckOutputFolder(const std::string& option, const std::string& folder, std::string& error);
bool CheckOutputFile(const std::string& option, const std::string& path, std::string& error);

} // namespace kest_tool

#endif
