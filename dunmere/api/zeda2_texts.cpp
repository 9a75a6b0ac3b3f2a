// dunmere/api/zeda2_texts.cpp: status texts and error texts.
#include "dunmere/api/zeda2_texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns status codes into fixed texts and builds the formatted error texts that API calls hand
// back. The two kinds differ in ownership: zeda2_error_to_string returns a pointer into this
// constant table, which must not be freed, while zeda_api_fail and zeda_api_vfail allocate a new
// string that the receiver releases with zeda2_error_text_free. Several codes share one text, such
// as the file Input/Output errors, so a text can't be mapped back to a single status.
constexpr zeda_api_status_text zeda_api_status_texts[] = {
    {ZEDA2_STATUS_SUCCESS, "Success"},
    {ZEDA2_STATUS_NETWORK_ERROR, "Network error"},
    {ZEDA2_STATUS_GENERAL_ERROR, "General error"},
    {ZEDA2_STATUS_CONCURRENT_ACCESS, "Multiple concurrent access detected"},
    {ZEDA2_STATUS_FEATURE_NOT_CONFIGURED, "Feature not configured"},
    {ZEDA2_STATUS_INVALID_SESSION, "Invalid session"},
    {ZEDA2_STATUS_OUT_OF_DISK_SPACE, "Out of disk space accessing file"},
    {ZEDA2_STATUS_ZEDA_NO_SPACE_1, "ZEDA out of disk space"},
    {ZEDA2_STATUS_ZEDA_NO_SPACE, "ZEDA out of disk space"},
    {ZEDA2_STATUS_TIMED_OUT, "Operation timed out."},
    {ZEDA2_STATUS_ZEDA_IO_ERROR_1, "ZEDA Input/Output error"},
    {ZEDA2_STATUS_ZEDA_IO_ERROR, "ZEDA Input/Output error"},
    {ZEDA2_STATUS_ZEDA_IO_ERROR_2, "ZEDA Input/Output error"},
    {ZEDA2_STATUS_OUT_OF_RESOURCES, "Out of resources"},
    {ZEDA2_STATUS_NETWORK_BUSY, "Network busy"},
    {ZEDA2_STATUS_ZEDA_TOO_OLD, "ZEDA version too old"},
    {ZEDA2_STATUS_TEMPORARILY_UNAVAILABLE, "Operation is temporarily unavailable."},
    {ZEDA2_STATUS_ZEDA_FULL, "ZEDA is full"},
    {ZEDA2_STATUS_HANDLE_CLOSED, "Handle is closed."},
    {ZEDA2_STATUS_ZEDA_TOO_NEW, "ZEDA version too new"},
    {ZEDA2_STATUS_FEATURE_UNSUPPORTED, "Feature unsupported"},
    {ZEDA2_STATUS_ZEDA_CORRUPT, "ZEDA corrupt (deprecated)"},
    {ZEDA2_STATUS_HARDWARE_ERROR, "Hardware error"},
    {ZEDA2_STATUS_ZEDA_NOT_FOUND, "ZEDA not found"},
    {ZEDA2_STATUS_REPLICATE_BEYOND_END, "Attempt to replicate beyond end of file."},
    {ZEDA2_STATUS_INITIALIZATION_FAILURE, "Initialization failure"},
    {ZEDA2_STATUS_FILE_IO_ERROR_1, "File Input/Output error"},
    {ZEDA2_STATUS_FILE_IO_ERROR, "File Input/Output error"},
    {ZEDA2_STATUS_FILE_IO_ERROR_2, "File Input/Output error"},
    {ZEDA2_STATUS_FILE_IO_ERROR_3, "File Input/Output error"},
    {ZEDA2_STATUS_FILE_IO_ERROR_4, "File Input/Output error"},
    {ZEDA2_STATUS_FILE_IO_ERROR_5, "File Input/Output error"},
    {ZEDA2_STATUS_CONNECTION_REJECTED, "Network connection rejected"},
    {ZEDA2_STATUS_IN_ERROR, "Operation in error"},
    {ZEDA2_STATUS_DATA_CORRUPTION, "Data corruption detected"},
    {ZEDA2_STATUS_INVALID_SECURITY_METHOD, "Invalid security method"},
    {ZEDA2_STATUS_PROTOCOL_ERROR, "Network protocol error"},
    {ZEDA2_STATUS_BAD_DIRECTORY, "Bad directory specification"},
    {ZEDA2_STATUS_SHARED_MEMORY_CHANGED, "Data in shared memory buffer changed while being stored."},
    {ZEDA2_STATUS_ALREADY_STARTED, "Operation already started"},
    {ZEDA2_STATUS_INVALID_ARGUMENT, "Invalid argument"},
    {ZEDA2_STATUS_PREVIOUS_INTERNAL_ERROR, "Previous internal error"},
    {ZEDA2_STATUS_HANDLE_NOT_CONNECTED, "Handle is not connected"},
    {ZEDA2_STATUS_FILE_CHANGED, "File changed while being read."},
    {ZEDA2_STATUS_BAD_CREDENTIAL, "Invalid network password or certificate mismatch"},
    {ZEDA2_STATUS_HANDLE_STILL_CONNECTED, "Handle is still connected"},
    {ZEDA2_STATUS_LIBRARY_LOAD_ERROR, "Error loading dynamically linked library"},
    {ZEDA2_STATUS_CANCELLED, "Operation cancelled"},
    {ZEDA2_STATUS_API_NOT_INITIALIZED, "API not initialized"},
    {ZEDA2_STATUS_INVALID_TAG_FORMAT, "Invalid tag format"},
    {ZEDA2_STATUS_ALREADY_CALLED, "Already called"},
    {ZEDA2_STATUS_HANDLES_STILL_ALLOCATED, "Handles still allocated"},
    {ZEDA2_STATUS_MATCHED_DATA_CORRUPT, "Matched or newly stored BLOB data is corrupt."},
    {ZEDA2_STATUS_LOCATION_EXISTS, "Location exists"},
    {ZEDA2_STATUS_INVALID_NETWORK_ARGUMENT, "Invalid network argument"},
    {ZEDA2_STATUS_HASH_COLLISION, "Hash collision detected"},
    {ZEDA2_STATUS_OPEN_ERROR, "ZEDA open error"},
    {ZEDA2_STATUS_VIRTUAL_SERVER_DISABLED, "Virtual server disabled"},
    {ZEDA2_STATUS_LOCATION_NOT_FOUND, "Location not found"},
    {ZEDA2_STATUS_NOT_STARTED, "Operation not started"},
    {ZEDA2_STATUS_BAD_SETTINGS, "Bad settings"},
    {ZEDA2_STATUS_BUSY, "Busy"},
    {ZEDA2_STATUS_IN_USE, "Operation currently in use"},
    {ZEDA2_STATUS_BLOB_NOT_FOUND, "BLOB not found"},
    {ZEDA2_STATUS_BAD_SCHEMA_FILE, "Bad schema file"},
    {ZEDA2_STATUS_SESSION_ERROR, "Session error"},
    {ZEDA2_STATUS_INTERNAL_ERROR, "Internal error"},
    {ZEDA2_STATUS_PARSED_BLOCKLETS_LOST, "Parsed blocklets lost"},
    {ZEDA2_STATUS_INVALID_HANDLE, "Invalid handle"},
    {ZEDA2_STATUS_API_ALREADY_INITIALIZED, "API already initialized"},
    {ZEDA2_STATUS_OUT_OF_MEMORY, "Out of memory"},
};
// Computed from the array itself, so it follows when rows are added or removed.
constexpr unsigned zeda_api_status_text_count = sizeof zeda_api_status_texts / sizeof zeda_api_status_texts[0];

// Returns the given status on every path, including when no text can be produced, so a caller can
// write "return zeda_api_fail(...)" and never lose the original error. The old value of
// *error_text is overwritten without being freed; a caller still holding an earlier text there
// must release it first.
zeda2_error_t zeda_api_vfail(char **error_text, zeda2_error_t status, const char *format, va_list args) {
    // A null error_text means the caller wants no text, so formatting and allocation are skipped.
    if (error_text == nullptr) return status;
    *error_text = nullptr;
    // The message is built on the stack first, so the heap block can be cut to its real size. The
    // extra byte is for the terminator.
    char message[ZEDA_API_TEXT_LIMIT + 1] = {};
    // Output longer than ZEDA_API_TEXT_LIMIT characters is cut off there and still terminated.
    std::vsnprintf(message, sizeof message, format, args);
    // Measured from the buffer because vsnprintf returns the length the full message would have
    // had, which after a cut is larger than what is stored and would make the copy below read past
    // the array.
    const size_t length = std::strlen(message);
    // calloc zeroes the block, so the byte after the copied characters is already the terminator:
    // "Busy" would take 5 bytes, of which 4 are copied.
    char *text = static_cast<char *>(std::calloc(length + 1, 1));
    // *error_text was set to null above, so when memory runs out the caller sees the status with a
    // null text rather than a stale pointer.
    if (text == nullptr) return status;
    std::memcpy(text, message, length);
    *error_text = text;
    return status;
}

// Variadic front end to zeda_api_vfail. The arguments must match the printf-style format in number
// and type, as they are read back purely by what the format says.
zeda2_error_t zeda_api_fail(char **error_text, zeda2_error_t status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zeda_api_vfail(error_text, status, format, args);
    // Has to run before the return, once for the va_start above. The list is not read again after
    // zeda_api_vfail has consumed it.
    va_end(args);
    return status;
}

// Takes texts produced by zeda_api_vfail, whose calloc matches the free here. Strings from
// zeda2_error_to_string are constants and must not be passed in.
extern "C" zeda2_error_t zeda2_error_text_free(char *text) {
    // Null is refused with a status instead of being ignored as free would do, so a caller
    // cleaning up after a call that left no text should test the pointer first.
    if (text == nullptr) return ZEDA2_STATUS_INVALID_ARGUMENT;
    std::free(text);
    return ZEDA2_STATUS_SUCCESS;
}

extern "C" const char *zeda2_error_to_string(zeda2_error_t status) {
    // A linear search in which the first matching row wins, so the order of the rows matters only
    // if a status is listed twice.
    for (const zeda_api_status_text &entry : zeda_api_status_texts)
        if (entry.status == status) return entry.text;
    // Codes missing from the table end up here, so the result is never null and can be printed
    // directly.
    return "Unknown error";
}
