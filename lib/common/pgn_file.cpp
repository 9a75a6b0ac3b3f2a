// lib/common/pgn_file.cpp: files on the appliance. The file operations are not built yet;
// unlink is.
#include "inc/common/pgn_file.h"

#include <cerrno>

#include "inc/common/log.h"
#include "inc/common/mi_request.h"
#include "inc/common/pgn_context.h"
#include "inc/common/pgn_mi_session.h"

namespace pgn {

image_handle::image_handle(Context *owner, const std::string &object_name)
    : context(owner), session(owner ? owner->current_session() : nullptr), name(object_name) {}

image_handle::~image_handle() = default;

bool image_handle::connected() const { return session && pgn_mi_is_connected(*session); }

int image_handle::pgn_file_open(int, mode_t) { return connected() ? EIO : ESTALE; }

int image_handle::pgn_file_write(const void *, size_t, off_t) {
    return connected() ? -EIO : -ESTALE;
}

int image_handle::pgn_file_read(void *, size_t, off_t) { return connected() ? -EIO : -ESTALE; }

int image_handle::pgn_file_flush() { return connected() ? EIO : ESTALE; }

int image_handle::pgn_file_close() { return connected() ? EIO : ESTALE; }

int unlink(Context &context, const std::string &name) {
    return exec_path_message(context, MI_UNLINK, "MI_UNLINK", "unlink", name, __FILE__, __LINE__);
}

}  // namespace pgn
