// tools/appliance/appliance_services.h: what the appliance's services (management, data mover,
// store, replica adoption) and the management handlers use of the appliance: its logs and
// records, its directories and configuration, the share's tree and files, and the served
// store. The services hold this interface, not the appliance that owns them
// (tools/appliance/appliance.h), so that none of them depends on the others through it.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/appliance/config.h"
#include "tools/appliance/state_names.h"

struct mi_set_attr_req;

namespace appliance {

class FileStore;
class ShareTree;
class StoreService;
struct DmRequestRecord;
struct RequestRecord;

struct ClientIdentity {
    std::string description;
    std::string host;
    std::string share;
};

class ApplianceServices {
public:
    virtual const Config &config() const = 0;
    virtual const std::string &directory() const = 0;
    virtual std::string share_directory() const = 0;
    // The share's name of a file below share_directory() ("/db2-0-0-3/...").
    std::string share_path(const std::string &host_path) const {
        const std::string root = share_directory();
        return host_path.substr(std::min(host_path.size(), root.size()));
    }
    virtual ShareTree &tree() = 0;
    virtual FileStore &files() = 0;
    virtual StoreService &store() = 0;

    virtual void record_identity(const ClientIdentity &identity) = 0;
    virtual void record_set_attr(const mi_set_attr_req &body) = 0;
    virtual void log_request(const RequestRecord &record) = 0;
    virtual void log_dm_request(const DmRequestRecord &record) = 0;
    // A line of appliance.log (at most 1023 bytes; the format ends it).
    void log(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        log_text(text);
    }
    virtual void log_text(const std::string &text) = 0;

protected:
    ~ApplianceServices() = default;
};

}  // namespace appliance
