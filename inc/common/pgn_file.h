// inc/common/pgn_file.h: one file on the appliance that the plug-in holds open (an image
// piece or a log file). Open, flush and close return 0 or a positive errno value; read and
// write return the bytes moved or a negative errno value. A handle whose management
// session is not connected answers ESTALE without sending anything.
//
// The file operations are not built yet: open, read, write, flush and close answer EIO on a
// connected session (ESTALE without one). unlink works.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pgn {

class Context;
class MISession;

class image_handle {
public:
    image_handle(Context *context, const std::string &name);
    ~image_handle();   // releases the name and the session reference; never closes
    image_handle(const image_handle &) = delete;
    image_handle &operator=(const image_handle &) = delete;

    int pgn_file_open(int open_flags, mode_t mode);
    int pgn_file_write(const void *buffer, size_t size, off_t offset);
    int pgn_file_read(void *buffer, size_t length, off_t offset);
    int pgn_file_flush();
    int pgn_file_close();

    uint64_t fh = 0;   // the server's file handle; 0 while not open
    Context *context;
    std::shared_ptr<MISession> session;
    std::string name;

private:
    bool connected() const;
};

// Removes the named file through the context's current session, under its retry rule.
// 0, -EIO when the request could not be sent, or minus the errno of the server's status.
int unlink(Context &context, const std::string &name);

}  // namespace pgn
