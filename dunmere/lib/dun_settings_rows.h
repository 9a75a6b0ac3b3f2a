// dunmere/lib/dun_settings_rows.h: every store setting, one row each, in id order: the one
// place where a setting is described. Row n is setting n; the number is the setting's place in
// settings files and on the wire, so rows are never moved or taken out (a setting that no
// longer has an effect is marked DEPRECATED and keeps its row).
//
//   DUN_SETTINGS_ROW(id, name, status, changeable, default, text form, rule)
//
// - status: ACTIVE, or DEPRECATED (the value is never verified or shown unless the row's own
//   form or rule says otherwise; reading one from a settings text only warns);
// - changeable: CREATE_TIME, RESTART or RUN_TIME (dun_settings.h);
// - default: a number for an integer setting, a text ("") for a text setting;
// - text form: how the value reads in settings texts (dun_settings_forms.h), an enumeration's
//   own names included;
// - rule: what verification accepts and the message that names a broken rule
//   (dun_settings_verify.cpp), and for an enumeration the newest value any version of this
//   program has given a meaning.
//
// Each file that includes this one defines DUN_SETTINGS_ROW to take the columns it needs, and
// undefines it after. The columns name the constants of the modules whose values they list;
// a file that expands them includes those modules' headers. No include guard: the list is
// expanded once per use.
DUN_SETTINGS_ROW(0, DeprecatedLogLevel, DEPRECATED, RUN_TIME, 4, hidden, unchecked())
DUN_SETTINGS_ROW(1, BlockletParser, ACTIVE, RESTART, 5, parser,
                 rule(blocklet_parser).known_up_to(BP_KEY_PLAYBACK_VEZA5, "Unknown blocklet parser."))
DUN_SETTINGS_ROW(2, MinimumBlockletLength, ACTIVE, CREATE_TIME, 8192, size, rule(blocklet_lengths))
DUN_SETTINGS_ROW(3, MeanBlockletLength, ACTIVE, CREATE_TIME, 16384, size, rule(blocklet_lengths))
DUN_SETTINGS_ROW(4, MaximumBlockletLength, ACTIVE, CREATE_TIME, 32768, size, rule(blocklet_lengths))
DUN_SETTINGS_ROW(5, CompressionFunction, ACTIVE, RESTART, 7, compression,
                 rule(compression_function).known_up_to(COMPRESS_HIGHEST, "Unknown compression function."))
DUN_SETTINGS_ROW(6, HashFunction, ACTIVE, CREATE_TIME, 0, hash,
                 rule(hash_function).known_up_to(DUN_SETTINGS_HASH_SHA256, "Unknown hash function."))
DUN_SETTINGS_ROW(7, BLOBTag, ACTIVE, CREATE_TIME, 1,
                 names(DUN_SETTINGS_TAG_HASH, {"Hash", "HashOfHashes", "Sequence"}, "Unknown",
                       "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."),
                 range(DUN_SETTINGS_TAG_HASH, DUN_SETTINGS_TAG_SEQUENCE, "Unknown BLOB tag algorithm.")
                     .known_up_to(DUN_SETTINGS_TAG_SEQUENCE, "Unknown BLOB tag algorithm."))
DUN_SETTINGS_ROW(8, ReferenceCounting_, ACTIVE, CREATE_TIME, 1, boolean,
                 range(0, 1, "Unknown reference counting mode."))
DUN_SETTINGS_ROW(9, BitmapBitsPerBlocklet_, DEPRECATED, RESTART, 20, hidden, unchecked())
DUN_SETTINGS_ROW(10, BitmapRunsPerCycle_, ACTIVE, RESTART, 1, decimal, rule(bitmap_runs_per_cycle))
DUN_SETTINGS_ROW(11, BitmapSetBitCount_, ACTIVE, RESTART, 9, decimal,
                 range(1, 10, "Bitmap set bit count must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(12, BitmapCompressionFunction_, ACTIVE, RESTART, 0,
                 names(0, {"None", "RLC", "Velk", "Null"}, "Unknown", "Unknown bitmap compression function."),
                 rule(bitmap_compression_function)
                     .known_up_to(TRM_BITMAP_COMPRESS_NULL, "Unknown bitmap compression function."))
DUN_SETTINGS_ROW(13, IndexCacheMode, ACTIVE, RESTART, 1,
                 names(DUN_INDEX_CACHE_DISK, {"Disk", "Hybrid", "Memory", "Compact", "Extended"}, "Unknown",
                       "Unknown index cache mode."),
                 range(DUN_INDEX_CACHE_DISK, DUN_INDEX_CACHE_EXTENDED, "Unknown index cache mode.")
                     .known_up_to(DUN_INDEX_CACHE_EXTENDED, "Unknown index cache mode."))
DUN_SETTINGS_ROW(14, IndexInitialWidth, DEPRECATED, CREATE_TIME, 1, hidden, unchecked())
DUN_SETTINGS_ROW(15, IndexCycleMinSplitThreshold_, ACTIVE, RESTART, 45, decimal,
                 range(5, 95, "The minimum index cycle split threshold must be betweeen %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(16, IndexCycleMaxSplitThreshold_, ACTIVE, RESTART, 90, decimal, rule(index_cycle_max_split))
DUN_SETTINGS_ROW(17, IndexReadCacheSize, DEPRECATED, RESTART, 8388608, hidden, unchecked())
DUN_SETTINGS_ROW(18, IndexReadCacheCycleCount_, DEPRECATED, RESTART, 128, hidden, unchecked())
DUN_SETTINGS_ROW(19, IndexCycleWriteCacheSize_, ACTIVE, RESTART, 16384, size,
                 range(1024, 524288, "The index cycle write cache must be at least %s.", kLowSize)
                     .or_above("The index cycle write cache must be less than or equal to %s.", kHighSize))
DUN_SETTINGS_ROW(20, IndexMaxSize, ACTIVE, RESTART, 0, unlimited_zero_size, rule(index_max_size))
DUN_SETTINGS_ROW(21, IndexSiftMethod_, ACTIVE, RESTART, 6,
                 names(DUN_CYCLE_SIFT_EVEN, {"Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"}, "Unknown.",
                       "Unknown index sift method."),
                 range(DUN_CYCLE_SIFT_EVEN, DUN_CYCLE_SIFT_LRU, "Unknown index sift method.")
                     .known_up_to(DUN_CYCLE_SIFT_LRU, "Unknown index sift method."))
DUN_SETTINGS_ROW(22, IndexSiftStrength_, ACTIVE, RESTART, 10, decimal,
                 range(1, 100, "The index sift strength must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(23, ClusterBodySize, ACTIVE, CREATE_TIME, 8388608, size, rule(cluster_body_size))
DUN_SETTINGS_ROW(24, ClusterFatBlockletPercent_, ACTIVE, RESTART, 67, decimal,
                 range(50, 100, "Cluster fat blocklet percent must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(25, ClusterHeaderCacheSize, ACTIVE, RUN_TIME, 134217728, size,
                 at_least(1048576, "The cluster header cache size must be at least %s.", kLowSize))
DUN_SETTINGS_ROW(26, ClusterBodyCacheSize, ACTIVE, RESTART, 134217728, size,
                 rule(two_cluster_bodies, "The cluster body cache size must be at least %s.", kSize))
DUN_SETTINGS_ROW(27, ClusterQueueSize, ACTIVE, RESTART, 41943040, size,
                 rule(two_cluster_bodies, "The cluster queue size must be at least %s.", kSize))
DUN_SETTINGS_ROW(28, ClusterQueueThreadCount, ACTIVE, RESTART, 4, decimal, range(1, 128, kQueueThreadsMessage, kHigh))
DUN_SETTINGS_ROW(29, ClusterCacheLookupCount_, DEPRECATED, RESTART, 0, hidden, unchecked())
DUN_SETTINGS_ROW(30, ClusterTreeFurcation, ACTIVE, CREATE_TIME, 256, decimal,
                 range(1, 65536, "Cluster tree furcation must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(31, ClusterTreeDepth, ACTIVE, CREATE_TIME, 4, decimal, rule(cluster_tree_depth))
DUN_SETTINGS_ROW(32, RetrieveMaxGapSize, ACTIVE, RESTART, 2097152, size, rule(retrieve_max_gap))
DUN_SETTINGS_ROW(33, VerifyLastSize_, DEPRECATED, RESTART, 1073741824, hidden, unchecked())
DUN_SETTINGS_ROW(34, DeleteBufferSize_, ACTIVE, RESTART, 1048576, size,
                 at_least(1, "The delete buffer size must be at least %s.", kLowSize))
DUN_SETTINGS_ROW(35, RetrieveBufferSize, ACTIVE, RESTART, 41943040, size,
                 rule(retrieve_buffer, "The retrieve buffer size must be at least %s.", kSize))
DUN_SETTINGS_ROW(36, StoreBufferSize, ACTIVE, RESTART, 31457280, size, rule(store_buffer))
DUN_SETTINGS_ROW(37, VerifyBufferSize_, ACTIVE, RESTART, 2097152, size,
                 at_least(1, "The verify buffer size must be at least %s.", kLowSize))
DUN_SETTINGS_ROW(38, RetrieveImplementation_, DEPRECATED, RESTART, 2, hidden, unchecked())
DUN_SETTINGS_ROW(39, RetrieveThreadCount, DEPRECATED, RESTART, 2, hidden, unchecked())
DUN_SETTINGS_ROW(40, RetrieveThreadBufferSize, DEPRECATED, RESTART, 1048576, hidden, unchecked())
DUN_SETTINGS_ROW(41, MaxDisk, ACTIVE, RUN_TIME, 0, unlimited_zero_size,
                 at_least(0, "Max disk parameter must be non-negative."))
DUN_SETTINGS_ROW(42, IndexMutexCount_, ACTIVE, RESTART, 5000, decimal,
                 at_least(1, "Index mutex count must be at least 1."))
DUN_SETTINGS_ROW(43, IndexSweepCount_, ACTIVE, RESTART, 10, decimal,
                 at_least(0, "Index sweep count must be non-negative (zero disables)."))
DUN_SETTINGS_ROW(44, IndexSweepDelay_, ACTIVE, RESTART, 500, decimal,
                 at_least(0, "Index sweep delay must be non-negative."))
DUN_SETTINGS_ROW(45, DuplicateThreshold, ACTIVE, CREATE_TIME, 0, disabled_decimal,
                 range(2, 1000000000, "Duplicate threshold must be between 2 and %ld.", kHigh).or_disabled())
DUN_SETTINGS_ROW(46, DeduplicateThreshold, ACTIVE, CREATE_TIME, 0, disabled_decimal, rule(deduplicate_threshold))
DUN_SETTINGS_ROW(47, DiskReserveSize_, DEPRECATED, RESTART, 0, hidden, unchecked())
DUN_SETTINGS_ROW(48, DeprecatedClusterTableCacheSize_, DEPRECATED, RESTART, 1024, hidden, unchecked())
// Deprecated, yet its value still reads as text (Enabled or Disabled).
DUN_SETTINGS_ROW(49, DeadlockDetection_, DEPRECATED, RESTART, 0, boolean, unchecked())
DUN_SETTINGS_ROW(50, BlockletTenureThreshold_, ACTIVE, RESTART, 4294967295, decimal,
                 range(1, kU32Max, "Blocklet tenure threshold must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(51, PoolType_, ACTIVE, CREATE_TIME, 0,
                 names(DUN_SETTINGS_POOL_NORMAL, {"Normal", "Analysis", "S3"}, "Unknown.",
                       "Pool type must be one of \"Normal\" or \"Analysis\".")
                     .accepting(2),
                 range(DUN_SETTINGS_POOL_NORMAL, DUN_SETTINGS_POOL_ANALYSIS, "Unknown pool type.")
                     .known_up_to(DUN_SETTINGS_POOL_S3, "Unknown pool type."))
DUN_SETTINGS_ROW(52, DirectIO, ACTIVE, CREATE_TIME, 1, boolean, switch_of("Unknown Direct I/O mode."))
DUN_SETTINGS_ROW(53, OptimumBlockTransferSize, ACTIVE, CREATE_TIME, 512, size, rule(optimum_block_transfer))
DUN_SETTINGS_ROW(54, BlockletBufferSize, ACTIVE, RESTART, 1048576, size,
                 at_least(1, "The blocklet buffer size must be at least %s.", kLowSize))
DUN_SETTINGS_ROW(55, ClusterTableSetSize_, DEPRECATED, CREATE_TIME, 102400, hidden, unchecked())
DUN_SETTINGS_ROW(56, DeprecatedClusterTableReuseThreshold_, DEPRECATED, RESTART, 1984, hidden, unchecked())
DUN_SETTINGS_ROW(57, ClusterTableReuseClusters_, ACTIVE, RESTART, 1, boolean,
                 switch_of("Unknown cluster reuse setting."))
DUN_SETTINGS_ROW(58, ClusterTableFlushThreshold_, DEPRECATED, RESTART, 8, hidden, unchecked())
DUN_SETTINGS_ROW(59, BLOBTenureThreshold_, ACTIVE, RESTART, 4294967295, decimal,
                 range(1, kU32Max, "BLOB tenure threshold must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(60, MaxClusterCount, ACTIVE, RESTART, 4294967295, decimal,
                 range(1, kU32Max, "Max cluster count must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(61, ClusterAllocateLowThreshold, ACTIVE, RESTART, 0, decimal,
                 rule(cluster_allocation, "Internal reference #67EEC50D."))
DUN_SETTINGS_ROW(62, ClusterAllocateHighThreshold, ACTIVE, RESTART, 0, decimal,
                 rule(cluster_allocation, "Internal reference #AC90DAA6."))
DUN_SETTINGS_ROW(63, AutomaticRepopulateIndex_, ACTIVE, RESTART, 1, boolean,
                 switch_of("Automatic repopulate index must be either 0 (disabled) or 1 (enabled)."))
DUN_SETTINGS_ROW(64, ReplicateSourceBufferSize, ACTIVE, RESTART, 73400320, size, rule(replicate_source_buffer))
DUN_SETTINGS_ROW(65, ReplicateTargetBufferSize, ACTIVE, RESTART, 20971520, size,
                 at_least(10485760, "The replicate target buffer size must be at least %s.", kLowSize))
DUN_SETTINGS_ROW(66, DNP3FirstMenuCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(67, DNP3NextMenuCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(68, DNP3BlockletSequenceCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(69, ClusterCacheAgingAlgorithm_, ACTIVE, RESTART, 0, aging,
                 switch_of("Invalid cache algorithm, must be \"LRU\" or \"LFU\"."))
// Deprecated, yet tested: a value other than 0 announces a store layout this program cannot open.
DUN_SETTINGS_ROW(70, ClusterRunSize, DEPRECATED, RESTART, 0, hidden, range(0, 0, kRunsMessage))
DUN_SETTINGS_ROW(71, VerifyThreadCount, ACTIVE, RESTART, 8, decimal,
                 range(1, 32, "Verify thread count must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(72, VerifyUncleanShutdown, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(73, BLOBIndexBplusNodeSize_, ACTIVE, CREATE_TIME, 8192, size,
                 range(1024, 1073741824, "The BLOB index B+ node size must be between %ld and %s.", kLowHighSize))
DUN_SETTINGS_ROW(74, BLOBIndexBplusInternalCacheSize_, ACTIVE, RESTART, 256, decimal,
                 range(10, kU32Max,
                       "The BLOB index B+ tree internal node cache size must be at least %ld and no more than %ld.",
                       kLowHigh))
DUN_SETTINGS_ROW(75, BLOBIndexBplusLeafCacheSize_, ACTIVE, RESTART, 1024, decimal,
                 range(3, kU32Max,
                       "The BLOB index B+ tree leaf node cache size must be at least %ld and no more than %ld.",
                       kLowHigh))
DUN_SETTINGS_ROW(76, BLOBIndexDataBlockSize_, ACTIVE, CREATE_TIME, 1024, size, rule(blob_index_data_block))
DUN_SETTINGS_ROW(77, IndexCompactTarget_, ACTIVE, RESTART, 90, decimal,
                 range(85, 95, "The compact index target size must be at least %ld and no more than %ld.", kLowHigh))
DUN_SETTINGS_ROW(78, IndexCompactTolerance_, ACTIVE, RESTART, 5, decimal, rule(index_compact_tolerance))
DUN_SETTINGS_ROW(79, IndexMinSize, ACTIVE, RESTART, 524288, size, rule(index_min_size))
DUN_SETTINGS_ROW(80, IndexLoadBackground, ACTIVE, RESTART, 0, boolean,
                 switch_of("Unknown index load background setting."))
DUN_SETTINGS_ROW(81, ClusterHeaderFileCount, ACTIVE, CREATE_TIME, 4, decimal,
                 range(1, 255, kFileCountMessage, kLowHigh))
DUN_SETTINGS_ROW(82, ClusterHeaderFileGrowth, ACTIVE, CREATE_TIME, 0, decimal, at_least(0, kGrowthMessage, kLowHigh))
DUN_SETTINGS_ROW(83, IndexFileCount, ACTIVE, CREATE_TIME, 1, decimal, range(1, 255, kFileCountMessage, kLowHigh))
DUN_SETTINGS_ROW(84, IndexFileGrowth, ACTIVE, CREATE_TIME, 0, decimal, at_least(0, kGrowthMessage, kLowHigh))
DUN_SETTINGS_ROW(85, IndexDiskCache, ACTIVE, RESTART, 0, boolean, switch_of("Unknown index disk cache setting."))
DUN_SETTINGS_ROW(86, Journal, DEPRECATED, CREATE_TIME, 1, hidden, unchecked())
DUN_SETTINGS_ROW(87, JournalFileSize_, ACTIVE, CREATE_TIME, 524288, size,
                 range(10240, 1048576, "The journal file size must be at least %ld and no more than %ld.", kLowHigh))
DUN_SETTINGS_ROW(88, BitmapSize_, ACTIVE, RESTART, 55296, disabled_size,
                 range(1024, 536870912,
                       "The index cycle bitmap size must be at least %ld and no more than %ld, or \"Disabled\".",
                       kLowHigh)
                     .or_disabled())
DUN_SETTINGS_ROW(89, MinimumFilterBlockletLength, ACTIVE, RESTART, 16384, disabled_size,
                 rule(minimum_filter_blocklet_length))
DUN_SETTINGS_ROW(90, DisabledFilters, ACTIVE, RUN_TIME, -1, filters, any())
DUN_SETTINGS_ROW(91, ClusterAllocateBatchCount_, ACTIVE, RESTART, 16, decimal,
                 range(1, 128, "The cluster allocate batch count must be at least %ld and no more than %ld.", kLowHigh))
DUN_SETTINGS_ROW(92, DNP3PendingMenuCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(93, IndexCycleSize_, ACTIVE, CREATE_TIME, 524288, size, rule(index_cycle_size))
DUN_SETTINGS_ROW(94, ClusterTableBlockSize, ACTIVE, CREATE_TIME, 512, size,
                 range(17, 262144, "The cluster table block size must be at least %ld bytes and less than %s.",
                       kLowPastHighSize))
DUN_SETTINGS_ROW(95, ClusterTableFlushPercent_, ACTIVE, RESTART, 1, decimal,
                 range(1, 100,
                       "The cluster table flush percentage must be at least %ld%% and less than or equal to %ld%%.",
                       kLowHigh))
DUN_SETTINGS_ROW(96, ClusterTableCacheSize_, ACTIVE, RESTART, 1048576, size, rule(cluster_table_cache))
DUN_SETTINGS_ROW(97, ClusterTableReuseThreshold_, ACTIVE, RESTART, 1984, size, rule(cluster_table_reuse_threshold))
DUN_SETTINGS_ROW(98, IndexDiskCacheBufferSize_, DEPRECATED, RESTART, 52428800, hidden, unchecked())
DUN_SETTINGS_ROW(99, IndexNewCacheSize, DEPRECATED, RESTART, 8388608, hidden, unchecked())
DUN_SETTINGS_ROW(100, IndexNewCacheCycleCount_, DEPRECATED, RESTART, 128, hidden, unchecked())
DUN_SETTINGS_ROW(101, DistributedDirectAccess_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(102, GuestClusterBodyCacheSize, DEPRECATED, RESTART, 268435456, hidden, unchecked())
DUN_SETTINGS_ROW(103, IndexFileCyclesPerRun, ACTIVE, CREATE_TIME, 1, decimal, rule(files_per_run))
DUN_SETTINGS_ROW(104, ClusterHeaderFileBlocksPerRun, ACTIVE, CREATE_TIME, 32, decimal, rule(files_per_run))
DUN_SETTINGS_ROW(105, BlockletIndexFrequency, ACTIVE, RESTART, 1, decimal, rule(blocklet_index_frequency))
DUN_SETTINGS_ROW(106, RetrieveQueueThreadCount, ACTIVE, RESTART, 4, decimal, range(1, 128, kQueueThreadsMessage, kHigh))
DUN_SETTINGS_ROW(107, BLOBStoresFullHash, ACTIVE, RESTART, 1, boolean,
                 switch_of("Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash."))
DUN_SETTINGS_ROW(108, DNP3MenuBatchCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(109, DNP3BlockletsPerRoundCount_, DEPRECATED, RESTART, 1, hidden, unchecked())
DUN_SETTINGS_ROW(110, BLOBBudgetOperations, ACTIVE, RUN_TIME, 0, budget, rule(blob_budget_operations))
DUN_SETTINGS_ROW(111, BLOBBudgetWindow, ACTIVE, RUN_TIME, 1048576, size,
                 at_least(16384, "The BLOB budget window size must be at least %ld and less than or equal to %ld.",
                          kLowHigh))
DUN_SETTINGS_ROW(112, BLOBBudgetReadCount, ACTIVE, RUN_TIME, -1, unlimited_size,
                 at_least(0, kBudgetCountMessage, kLowHigh).or_unlimited())
DUN_SETTINGS_ROW(113, BLOBBudgetWriteCount, ACTIVE, RUN_TIME, -1, unlimited_size,
                 at_least(0, kBudgetCountMessage, kLowHigh).or_unlimited())
DUN_SETTINGS_ROW(114, ClusterHeaderCache2Enabled, DEPRECATED, CREATE_TIME, 0, hidden, unchecked())
DUN_SETTINGS_ROW(115, ClusterHeaderCache2Size, DEPRECATED, CREATE_TIME, 0, hidden, unchecked())
DUN_SETTINGS_ROW(116, ClusterHeaderCache2FileCount, DEPRECATED, CREATE_TIME, 1, hidden, unchecked())
DUN_SETTINGS_ROW(117, ClusterHeaderCache2BlocksPerRun, DEPRECATED, CREATE_TIME, 1, hidden, unchecked())
DUN_SETTINGS_ROW(118, ClusterHeaderCache2BufferSize, DEPRECATED, RESTART, 20971520, hidden, unchecked())
DUN_SETTINGS_ROW(119, BLOBHeaderVersion_, DEPRECATED, CREATE_TIME, 3, hidden, any())
DUN_SETTINGS_ROW(120, DNP4MenuCount_, ACTIVE, RESTART, 1024, decimal,
                 range(1, 32768, "The menu count must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(121, DNP4PendingMenuCount_, ACTIVE, RESTART, 6, decimal,
                 range(1, 32, "The pending menu count must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(122, BLOBIndexDataMinAlloc_, DEPRECATED, RESTART, 268435456, hidden, unchecked())
DUN_SETTINGS_ROW(123, BLOBIndexDataMinAllocPercent_, DEPRECATED, RESTART, 50, hidden, unchecked())
DUN_SETTINGS_ROW(124, BLOBIndexDataMaxAlloc_, DEPRECATED, RESTART, 268435456000, hidden, unchecked())
DUN_SETTINGS_ROW(125, BLOBIndexDataGrowthBlocks_, ACTIVE, RESTART, 10240, decimal,
                 range(0, kU32Max, "BLOB index data growth blocks must not be less than zero, value is %ld.", kValue)
                     .or_above("BLOB index data growth blocks must be no more than %ld, value is %ld.", kHighValue))
DUN_SETTINGS_ROW(126, BLOBIndexDataFreeListPrefBlocks_, ACTIVE, RESTART, 100, decimal,
                 range(0, kU32Max,
                       "BLOB index data free list preferred blocks must not be less than zero, value is %ld.", kValue)
                     .or_above("BLOB index data free list preferred blocks must be no more than %ld, value is %ld.",
                               kHighValue))
// Deprecated, yet tested, as ClusterRunSize.
DUN_SETTINGS_ROW(127, MaxClusterRunSize, DEPRECATED, CREATE_TIME, 0, hidden, range(0, 0, kRunsMessage))
DUN_SETTINGS_ROW(128, ClusterHeaderVersion_, ACTIVE, CREATE_TIME, 2, none,
                 range(1, DUN_CLUSTER_HEADER_LOG_VERSION, "Unsupported cluster header version.")
                     .known_up_to(DUN_CLUSTER_HEADER_LOG_VERSION, "Unknown cluster header version."))
DUN_SETTINGS_ROW(129, ClusterHeaderBufferSize, ACTIVE, RESTART, 41943040, size, rule(cluster_header_buffer))
DUN_SETTINGS_ROW(130, ClusterHeaderRatio, ACTIVE, CREATE_TIME, 150, decimal,
                 range(105, 500, "Cluster header ratio must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(131, ClusterHeaderLowSpaceThreshold, ACTIVE, RESTART, 1073741824, size,
                 rule(cluster_header_thresholds))
DUN_SETTINGS_ROW(132, ClusterHeaderCriticalSpaceThreshold, ACTIVE, RESTART, 104857600, size,
                 rule(cluster_header_thresholds))
DUN_SETTINGS_ROW(133, ClusterHeaderIndexBufferSize, ACTIVE, RESTART, 10485760, size, rule(cluster_header_index_buffer))
DUN_SETTINGS_ROW(134, ClusterHeaderMinimumCapacity, ACTIVE, RESTART, 1073741824, size,
                 rule(cluster_header_minimum_capacity))
DUN_SETTINGS_ROW(135, ClusterHeaderRoundUpSize_, ACTIVE, CREATE_TIME, 1024, size,
                 range(512, 2048, "Cluster header log round up size must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(136, ClusterHeaderExtraChecking, ACTIVE, RUN_TIME, 0, boolean,
                 switch_of("Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking."))
DUN_SETTINGS_ROW(137, ClusterHeaderIndexFileGrowth, ACTIVE, CREATE_TIME, 0, decimal,
                 at_least(0, kGrowthMessage, kLowHigh))
DUN_SETTINGS_ROW(138, ClusterHeaderMinReadSize_, ACTIVE, RESTART, 2097152, size, rule(cluster_header_min_read))
DUN_SETTINGS_ROW(139, ClusterHeaderLogRollOverDump_, ACTIVE, RESTART, 0, boolean,
                 switch_of("Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\"."))
DUN_SETTINGS_ROW(140, StoreMaximumBLOBsToExamine, ACTIVE, RUN_TIME, 10, unlimited_decimal,
                 at_least(-1, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""))
DUN_SETTINGS_ROW(141, VerifyBlockletsOnRead_, ACTIVE, RUN_TIME, 0, boolean,
                 switch_of("Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\"."))
DUN_SETTINGS_ROW(142, CompactClustersBatchCount_, ACTIVE, RESTART, 100, decimal,
                 range(1, kU32Max,
                       "CompactClustersBatchCount_ is invalid. The value must be greater than zero and less than %lu.",
                       kHigh))
DUN_SETTINGS_ROW(143, FilterScanWindow, ACTIVE, RESTART, 1048576, unlimited_size, any())
DUN_SETTINGS_ROW(144, FilterSkipLength, ACTIVE, RESTART, 20971520, size,
                 at_most(kU32Max, "The must filter skip length must be most %ld.", kHigh))
DUN_SETTINGS_ROW(145, ReferenceCountJournalFileSize, DEPRECATED, RESTART, 0, hidden, unchecked())
DUN_SETTINGS_ROW(146, ReferenceCountJournalBufferSize, DEPRECATED, RESTART, 0, hidden, unchecked())
DUN_SETTINGS_ROW(147, ReferenceCountJournalWriteThreshold, DEPRECATED, RESTART, 0, hidden, unchecked())
DUN_SETTINGS_ROW(148, SharedMemoryModificationCheck, ACTIVE, RUN_TIME, 0, boolean, any())
DUN_SETTINGS_ROW(149, ReferenceCountVerifyCacheSize, ACTIVE, RUN_TIME, 1073741824, size,
                 at_least(1048576, "The reference count verify buffer size must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(150, CompactThreadCount, ACTIVE, RUN_TIME, 1, decimal,
                 range(1, 32, "Compact thread count must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(151, RetrieveStreamBufferSize, ACTIVE, RESTART, 41943040, size,
                 rule(retrieve_buffer, "The retrieve stream buffer size must be at least %s.", kSize))
DUN_SETTINGS_ROW(152, IndexLoadBufferSize, DEPRECATED, RESTART, 2097152, hidden, unchecked())
DUN_SETTINGS_ROW(153, ReplicateDeferBlobTreeFlush, ACTIVE, RUN_TIME, 0, boolean, switch_of(kSwitchMessage, kName))
DUN_SETTINGS_ROW(154, StoreBlobReferenceCountsInHeap, ACTIVE, RESTART, 1, boolean, switch_of(kSwitchMessage, kName))
// Negative values, taken unsigned, lie above the range too.
DUN_SETTINGS_ROW(155, ClusterBodyQuarantineQuota, ACTIVE, RESTART, 1073741824, disabled_size,
                 range(0, 109951162777600,
                       "ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
                       kHighSize))
DUN_SETTINGS_ROW(156, StoreCompactClusters, ACTIVE, RESTART, 1, boolean, rule(store_compact_clusters))
DUN_SETTINGS_ROW(157, UpdateReplicatedBlobReferenceCounts, ACTIVE, RUN_TIME, 1, boolean,
                 switch_of(kSwitchMessage, kName))
DUN_SETTINGS_ROW(158, WorkQueueThreadCount, ACTIVE, RESTART, 1, decimal,
                 at_least(1, "The number of work queue threads must be between 1 and %ld.", kHigh))
DUN_SETTINGS_ROW(159, WorkQueueThrottlePercent, ACTIVE, RUN_TIME, 100, decimal,
                 range(0, 100, "Work queue throttle percent must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(160, ScrubTypes, ACTIVE, RUN_TIME, 0, scrub, rule(scrub_types))
DUN_SETTINGS_ROW(161, ScrubInterval, ACTIVE, RUN_TIME, 1, time,
                 range(1, kU32Max, "Verify scrub clusters interval must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(162, RetrieveStreamRequestLimit, ACTIVE, RUN_TIME, 0, size,
                 at_least(0, "RetrieveStreamRequestLimit must be a non-negative value."))
DUN_SETTINGS_ROW(163, VerifyBLOBsThreadCount, ACTIVE, RUN_TIME, 1, decimal,
                 at_least(0, "Verify BLOBs thread count must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(164, VerifyBLOBsBatchSize, ACTIVE, RUN_TIME, 100, decimal,
                 at_least(1, "Verify BLOBs batch size must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(165, BLOBTreeMaximumSubTrees, ACTIVE, RESTART, 1, decimal,
                 range(1, kU32Max, "%s must be a value between %ld and %ld.", kNameLowHigh))
DUN_SETTINGS_ROW(166, RetrieveStreamNetworkBufferSize, ACTIVE, RUN_TIME, -1, unlimited_size,
                 at_least(-1, "RetrieveStreamNetworkBufferSize must be a non-negative value."))
DUN_SETTINGS_ROW(167, DeferredBLOBStitchCount, ACTIVE, RESTART, 256, disabled_decimal,
                 at_least(0, "DeferredBLOBStitchCount must be a positive value or \"Disabled\"."))
DUN_SETTINGS_ROW(168, DeferredBLOBStitchSources, ACTIVE, RESTART, 16, disabled_decimal,
                 at_least(0, "DeferredBLOBStitchSources must be a positive value or \"Disabled\"."))
DUN_SETTINGS_ROW(169, VerifyReferencesOnlineBatchSize, ACTIVE, RUN_TIME, 100, decimal,
                 at_least(1, "Verify references online batch size must be greater than 0."))
DUN_SETTINGS_ROW(170, VerifyBlockletsThreadCount, ACTIVE, RUN_TIME, 2, decimal,
                 at_least(1, "VerifyBlockletsThreadCount must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(171, CompactBlockletsWithSuspectReferences, ACTIVE, RESTART, 0, boolean,
                 switch_of(kSwitchMessage, kName))
DUN_SETTINGS_ROW(172, ClusterQueueMaxHeaderAppendBatch, ACTIVE, RESTART, 1920, decimal,
                 range(1, kU32Max, "ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(173, FileAffinities, ACTIVE, RUN_TIME, 0, boolean, switch_of(kSwitchMessage, kName))
DUN_SETTINGS_ROW(174, CachedBLOBStitchSources, ACTIVE, RUN_TIME, 1, disabled_decimal,
                 at_least(0, "CachedBLOBStitchSources must be a positive value or \"Disabled\"."))
DUN_SETTINGS_ROW(175, BLOBTreeRepairBatchBlocks, ACTIVE, RUN_TIME, 10000, decimal, rule(blob_tree_repair_batch_blocks))
DUN_SETTINGS_ROW(176, S3Endpoint, ACTIVE, CREATE_TIME, "", text, rule(s3_text))
DUN_SETTINGS_ROW(177, S3Region, ACTIVE, CREATE_TIME, "", text, rule(s3_text))
DUN_SETTINGS_ROW(178, S3Bucket, ACTIVE, CREATE_TIME, "", text, rule(s3_text))
DUN_SETTINGS_ROW(179, S3ObjectPrefix, ACTIVE, CREATE_TIME, "", text, rule(s3_text))
DUN_SETTINGS_ROW(180, ClusterBodyRetention, DEPRECATED, CREATE_TIME, 0, hidden, unchecked())
DUN_SETTINGS_ROW(181, S3RequestTimeout, ACTIVE, RESTART, 2000, decimal,
                 at_least(1, "S3RequestTimeout value %ld, must be greater than 0.", kValue))
DUN_SETTINGS_ROW(182, S3ScanThreadCount, DEPRECATED, RESTART, 8, hidden, unchecked())
DUN_SETTINGS_ROW(183, S3DeleteThreadCount, DEPRECATED, RESTART, 8, hidden, unchecked())
DUN_SETTINGS_ROW(184, S3DeleteBatchSize, DEPRECATED, RESTART, 500, hidden, unchecked())
DUN_SETTINGS_ROW(185, S3RequestRetryCount, ACTIVE, RUN_TIME, -1, infinite_decimal,
                 at_least(-1, "S3RequestRetryCount must be a non-negative value or \"Infinite\"."))
DUN_SETTINGS_ROW(186, INIFilePath, ACTIVE, RUN_TIME, "", text, rule(ini_file_path))
DUN_SETTINGS_ROW(187, ClusterHeaderBaseRewriteRatio, ACTIVE, RUN_TIME, 50, decimal,
                 range(1, 1000, "Cluster header log base rewrite ratio must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(188, ClusterHeaderLowSpaceGrades, ACTIVE, RUN_TIME, 5, decimal,
                 range(1, 10, "Cluster header log low space grades must be between %ld and %ld.", kLowHigh))
DUN_SETTINGS_ROW(189, BLOBBudgetReplication, ACTIVE, RUN_TIME, 0, boolean, switch_of(kSwitchMessage, kName))
DUN_SETTINGS_ROW(190, ClusterBodyQuarantineEventsLimit, ACTIVE, RESTART, 1024, unlimited_exactly_decimal,
                 at_least(-1, "ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\"."))
DUN_SETTINGS_ROW(191, LiberateClusterCount, ACTIVE, RUN_TIME, 100000, decimal,
                 at_least(1, "Liberate cluster count must be a positive integer."))
DUN_SETTINGS_ROW(192, BlobTreeDefragThreadCount, ACTIVE, RUN_TIME, 1, decimal,
                 at_least(1, "BLOB tree defragmentation thread count must be a positive integer."))
DUN_SETTINGS_ROW(193, LiberateFlushCount, ACTIVE, RUN_TIME, 100, decimal,
                 at_least(1, "Liberate flush count must be a positive integer."))
DUN_SETTINGS_ROW(194, LiberateBLOBBufferSize, ACTIVE, RUN_TIME, 0, disabled_size,
                 at_least(0, "Liberate BLOB buffer size must be a positive integer or \"Disabled\"."))
DUN_SETTINGS_ROW(195, ClusterCacheIndexMode, ACTIVE, RUN_TIME, 1, boolean, switch_of(kSwitchMessage, kName))
