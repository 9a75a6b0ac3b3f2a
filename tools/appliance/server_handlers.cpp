// tools/appliance/server_handlers.cpp: what the appliance says about itself - the
// addresses it answers on with their ratings (MI_GET_SERVER_ADDRESSES) and its identifier
// (MI_IDENTITY), both from the configuration ("server_addresses", "server_id"). Clients ask
// before they authenticate.
#include <cstring>

#include "inc/common/mi_error.h"
#include "inc/common/mi_xdr.h"
#include "tools/appliance/appliance_services.h"
#include "tools/appliance/file_store.h"
#include "tools/appliance/mi_service.h"
#include "tools/appliance/share_tree.h"

namespace appliance {

namespace {

mi_byte_array identifier(MiService::Call &call) {
    const std::vector<unsigned char> &id = call.service.config().server_id;
    mi_byte_array out{};
    if (id.empty()) return out;
    out.val = call.keep_array<u_char>(id.size());
    std::memcpy(out.val, id.data(), id.size());
    out.len = static_cast<u_int>(id.size());
    return out;
}

void get_server_addresses(MiService::Call &call, MiService::NoBody &, mi_get_server_addresses_rsp &rsp) {
    const std::vector<ServerAddress> &rows = call.service.config().server_addresses;
    if (rows.empty()) {
        rsp.status = MI_STS_ENOTENABLED;
        return;
    }
    mi_server_address *out = call.keep_array<mi_server_address>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        out[i] = mi_server_address{call.keep(rows[i].address), rows[i].preference, rows[i].cost};
    rsp.status = 0;
    rsp.addresses.len = static_cast<u_int>(rows.size());
    rsp.addresses.val = out;
    rsp.server_id = identifier(call);
}

void identity(MiService::Call &call, MiService::NoBody &, mi_identity_rsp &rsp) {
    rsp.status = 0;
    rsp.server_id = identifier(call);
}

}  // namespace

void register_server_handlers(MiService &service) {
    service.on(MI_GET_SERVER_ADDRESSES, get_server_addresses);
    service.on(MI_IDENTITY, identity);
}

}  // namespace appliance
