/*
 * Writes a file by way of a temporary one and a rename, and tests before a run whether an output
 * place takes files. WriteFileWhole goes through WriteTemporary and WriteAll, which pass a failure
 * up as false with its reason in errno; the outer functions turn that into text. Both checks of an
 * option end in CanWriteIn, which makes and removes a probe file.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kest_tool {
namespace {

std::atomic<unsigned> g_temporaryCount(0);

// A name in the file's own folder that no other writer uses: hidden, with the
// process and a count, so that a rename stays within one file system.
std::string TemporaryName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "clips/a.mp4" in process 812 with the count at 0 this gives "clips/.a.mp4.812-0.part".
    return folder + "." + name + "." + std::to_string(::getpid()) + "-" +
           std::to_string(g_temporaryCount.fetch_add(1)) + ".part";
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from done until the rest is
    // out.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO gives the caller's message a reason.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Creates the temporary file, writes it whole and closes it; errno says why
// not. The file is removed again when anything fails.
bool WriteTemporary(const std::string& temporary, const std::string& bytes)
{
    // O_EXCL refuses a name that exists, so the unlink below can only remove a file made here.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // Kept because close and unlink may overwrite errno; a failed close replaces it only when
    // nothing failed earlier.
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = saved;
    }
    return ok;
}

} // namespace

bool WriteFileWhole(const std::string& path, const std::string& bytes, std::string& error)
{
    const std::string temporary = TemporaryName(path);
    if (WriteTemporary(temporary, bytes)) {
        if (::rename(temporary.c_str(), path.c_str()) == 0)
            return true;
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
    }
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
}

// The probe stays empty: it shows that a file can be created, not that there is room for its
// contents.
bool CanWriteIn(const std::string& folder, std::string& why)
{
    const std::string probe = TemporaryName(folder + "/.kest-motion-probe");
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a.txt" the part before the slash is empty, so the root is named outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A missing folder is made one level deep, so its parent must exist already.
bool CheckOutputFolder(const std::string& option, const std::string& folder, std::string& error)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            error = option + ": '" + folder + "' is not a folder";
            return false;
        }
    } else if (::mkdir(folder.c_str(), 0777) != 0) {
        error = option + ": cannot create '" + folder + "': " + std::strerror(errno);
        return false;
    }
    std::string why;
    if (CanWriteIn(folder, why))
        return true;
    error = option + ": cannot write in '" + folder + "': " + why;
    return false;
}

bool CheckOutputFile(const std::string& option, const std::string& path, std::string& error)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = option + ": '" + path + "' is a folder";
        return false;
    }
    const std::string folder = FolderOf(path);
    std::string why;
    if (CanWriteIn(folder, why))
        return true;
    error = option + ": cannot write in '" + folder + "': " + why;
    return false;
}

} // namespace kest_tool
