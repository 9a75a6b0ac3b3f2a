// dunmere/lib/dun_dunmere_layout.h: the names under a pool's root, kept in this one place:
// the pool's directories (names without a trailing "/") and the files of its admin directory,
// as paths relative to the root. The states file keeps a second copy at the same path under
// the backup directory. A directory counts as a pool when it has the admin directory.
#pragma once

inline constexpr char DUN_DUNMERE_ADMIN[] = "admin";
inline constexpr char DUN_DUNMERE_BACKUP[] = "backup";
inline constexpr char DUN_DUNMERE_BACKUP_ADMIN[] = "backup/admin";
inline constexpr char DUN_DUNMERE_BLOBS[] = "blobs";
inline constexpr char DUN_DUNMERE_CLUSTERS[] = "clusters";
inline constexpr char DUN_DUNMERE_INDEX[] = "index";
inline constexpr char DUN_DUNMERE_QUARANTINE[] = "quarantine";

inline constexpr char DUN_DUNMERE_SETTINGS_FILE[] = "admin/settings.dat";
inline constexpr char DUN_DUNMERE_STATISTICS_FILE[] = "admin/statistics.dat";
inline constexpr char DUN_DUNMERE_STATES_FILE[] = "admin/states.dat";
inline constexpr char DUN_DUNMERE_STATES_BACKUP_FILE[] = "backup/admin/states.dat";
inline constexpr char DUN_DUNMERE_LOCK_FILE[] = "admin/file_lock.txt";
inline constexpr char DUN_DUNMERE_DISK_RESERVE_FILE[] = "admin/disk_reserve.dat";

// The directories a new pool is made with, each after its parent. The BLOB tree ("blobs")
// and the master journal make their own when the pool is created.
inline constexpr const char *DUN_DUNMERE_NEW_POOL_DIRECTORIES[] = {
    DUN_DUNMERE_ADMIN,    DUN_DUNMERE_BACKUP, DUN_DUNMERE_BACKUP_ADMIN,
    DUN_DUNMERE_CLUSTERS, DUN_DUNMERE_INDEX,  DUN_DUNMERE_QUARANTINE,
};
