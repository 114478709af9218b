/*
 * Creates the controller's two FIFOs, opens both ends without blocking, and writes framed lines to
 * the end that workers read. WriteServerFifo needs the descriptor that SetupServerCommunicate
 * opened, and it logs each text escaped before writing it.
 */
#include "fifo_ipc/server_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <glog/logging.h>

#include "common/log_text.h"
#include "fifo_ipc/fifo_write.h"

namespace pnocamera {

// Makes a FIFO at path. When anything already stands there (EEXIST), that entry is unlinked and
// the FIFO is made once more, so a regular file or an old FIFO is replaced.
bool Createfifo(const std::string& path) {
    // 0664 whatever the umask
    auto made = [&path] {
        if (mkfifo(path.c_str(), 0664) != 0) return false;
        // The umask trims mkfifo's mode, and chmod then sets 0664 exactly.
        chmod(path.c_str(), 0664);
        return true;
    };
    if (made()) return true;
    if (errno != EEXIST) return false;
    unlink(path.c_str());
    if (made()) return true;
    // errno is kept across perror, so the caller still sees why mkfifo failed.
    int err = errno;
    perror("make fifo");
    errno = err;
    return false;
}

// With O_RDWR the process holds both ends of each FIFO, so neither open waits or fails for want of
// a peer.
bool SetupServerCommunicate(const std::string& read_path, int* read_fd, const std::string& write_path, int* write_fd) {
    if (!Createfifo(read_path) || !Createfifo(write_path)) return false;
    *read_fd = open(read_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    *write_fd = open(write_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return *read_fd >= 0 && *write_fd >= 0;
}

bool WriteServerFifo(int fd, const std::string& text) {
    if (fd == -1) return false;
    // JSON leaves DEL and C1 controls of a client's text as they are
    LOG(INFO) << "server write:" << loggedText(text);
    return writeFramedLine(fd, text);
}

}  // namespace pnocamera
