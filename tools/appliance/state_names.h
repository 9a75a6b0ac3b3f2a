// tools/appliance/state_names.h: the names of what the appliance keeps under its directory, in
// one place: every file that makes one of these, or recognises one in a listing, takes it from
// here. Directories written by earlier runs hold files under these names: a name never changes.
//
// The appliance's directory (each log there is bounded: tools/appliance/bounded_log.h):
//   appliance.conf   the configuration, unless another file is named (tools/appliance/config.h)
//   appliance.log    its own messages (never a password)
//   disk_reserve.dat the appliance's own disk reserve, which gives room back on a full disk
//   requests.log     one line per management request: "<n> conn=<c> <message> status=<s> <outcome>[ tls]"
//   clients.log      one line per client identification: "<description>\t<host>\t<share>"
//   transport.log    the transport's messages
//   shares/<share>/  the storage unit's tree (made, listed and emptied by the directory
//                    handlers; tests may place files in it directly)
//   files/           each written file's held BLOB tags and extents, <encoded share path>.map,
//                    and while it is written again those of its last committed copy, .prior;
//                    in files/released/ those of removed files whose references are being given
//                    back, and references in doubt until the next start settles them,
//                    <run>-<n>~<map name> (reference_ledger.h)
//   dm/              the data-mover service's files, when it is served (dm_service.h)
//   store.conf       the store server's configuration, when the store is served (store_service.h)
//   store.log        the store server's log
//   pool/            the store's root
//   index_relink.pending
//                    present while the pool's blocklet index is to be relinked after an
//                    unclean stop (store_service.h)
//   store_files/     the store's file area (FileWriteRoot): files other stores write here, the
//                    files same-machine clients have the store read or write, replica.manifest
//   server/          the store server's working directory (ServerDir), with the replica
//                    adoption socket replica.sock (tools/appliance/replicate.h)
//   dm_requests.log  one line per data-mover request:
//                    "<n> conn=<c> cmd=<cmd> fh=<fh> id=<id> off=<off> len=<len> status=<s> <outcome>[ name=<name>][ tls]"
// A file written whole (a map, a replica's file) is written first at its name + ".tmp", then
// renamed: a ".tmp" left over is a write a crash cut, never a file of its own.
#pragma once

#include <string>
#include <string_view>

namespace appliance {

inline constexpr char kConfigFileName[] = "appliance.conf";
// The appliance's own disk reserve, beside its pool's (dunmere/lib/dun_disk_reserve.h).
inline constexpr char kApplianceDiskReserve[] = "disk_reserve.dat";
inline constexpr char kApplianceLogName[] = "appliance.log";
inline constexpr char kRequestsLogName[] = "requests.log";
inline constexpr char kClientsLogName[] = "clients.log";
inline constexpr char kTransportLogName[] = "transport.log";
inline constexpr char kDmRequestsLogName[] = "dm_requests.log";
inline constexpr char kSharesDirectoryName[] = "shares";
inline constexpr char kMapsDirectoryName[] = "files";
// Inside the maps' directory.
inline constexpr char kReleasedDirectoryName[] = "released";
inline constexpr std::string_view kMapSuffix = ".map";
inline constexpr std::string_view kPriorSuffix = ".prior";
// Between "<run>-<n>" and the map's own name in a released map's name.
inline constexpr char kReleasedNameSeparator = '~';
inline constexpr char kDmDirectoryName[] = "dm";
inline constexpr char kStoreConfigName[] = "store.conf";
inline constexpr char kStoreLogName[] = "store.log";
inline constexpr char kPoolDirectoryName[] = "pool";
inline constexpr char kRelinkMarkerName[] = "index_relink.pending";
inline constexpr char kStoreFilesDirectoryName[] = "store_files";
inline constexpr char kServerDirectoryName[] = "server";
// In the store's file area.
inline constexpr char kReplicaManifestName[] = "replica.manifest";
// In the store's ServerDir, where the store's Tunnel reaches it.
inline constexpr char kReplicaSocketName[] = "replica.sock";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Where a file is written whole before its rename to `path`.
inline std::string temporary_path_of(const std::string &path) { return path + std::string(kTemporarySuffix); }
// A name a write that a crash cut left behind.
inline bool is_temporary_name(std::string_view name) { return name.ends_with(kTemporarySuffix); }

}  // namespace appliance
