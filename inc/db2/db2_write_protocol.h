// inc/db2/db2_write_protocol.h: the life of an object's name, as the plug-in (lib/db2), db2vtool
// (app/db2vtool/actions.cpp) and the test appliance (tools/appliance/file_writes.h,
// reference_ledger.h) keep it together. Each rule names the tests that hold it, and the
// functions that keep it ("Kept by"): a change to a rule starts at these, and code elsewhere
// that leans on a rule cites it by number instead of saying it again.
//
//  1. A name. An object's path is made of the names Db2 gives (server, instance, database, alias,
//     then the type, the timestamp and the piece, or the log's file name), one component each:
//     a name that would split or skip a component ("/", ".", "..") is refused before anything is
//     made, for every action. (PathTest.ANameThatWouldSplitOrSkipAPathComponentIsRefusedForEveryAction,
//     Db2vtoolBadInput.ANameWithASlashIsRefusedBeforeAnythingIsStored)
//     Kept by: component_problem (lib/db2/db2_path.cpp), which every db2::Path that names an
//     object asks.
//
//  2. A marker ("." + object + "." + writer token + ".partial", db2_marker.h) says that its object
//     is unfinished: a write session makes it before it opens its object and removes it as the
//     commit's last step. No lookup, query, restore or retrieve takes a marked log, nor any piece
//     of an image whose directory holds a marker; a marker of the object "image" names no piece
//     and stands for the whole image. (UnfinishedWriter.AKilledImageBackupIsNeverTakenForAnImage,
//     UnfinishedWriter.AKilledLogArchiveIsNeverRetrieved, DataSession.AWriterMarksItsObjectUntilTheCommitIsDone)
//     Kept by: Context::open_for_writing and Context::remove_marker (lib/db2/db2_context.cpp);
//     unmarked_objects, image_pieces and ImagePieces::complete, which find_backups, find_log,
//     query_images and query_logs ask (lib/db2/db2_context_lookup.cpp); the appliance's
//     FileWrites::marker_made (a file created at a marker's name, FileStore::open).
//
//  3. The cut. The writer opens its object (a free name made exclusively, a taken one as it
//     stands) and cuts it to length 0. From the cut the appliance keeps the copy committed before
//     (its prior), and the rewrite is the writer's client's: no other client writes the name
//     until its commit or abort, past its close. A reader that opens the name meanwhile gets that
//     prior, its last committed copy (none for a new name). (FileStoreTest.OneConnectedClientWritesAFileAtATime,
//     FileStoreTest.ARewriteCutShortLeavesTheCopyItWasReplacing,
//     FileStoreTest.AReaderOpensTheLastCommittedCopyAtEveryStepOfARewrite)
//     Kept by: Context::open_for_writing; the appliance's FileStore::open (FileWrites::busy,
//     FileStore::committed_copy for a reader), FileStore::truncate (ReferenceLedger::keep_prior,
//     FileWrites::cut).
//
//  3a. Readers. A log retrieve takes a marked log too, and gets its last committed copy; a log
//     never committed yet is no match. An image restore that finds its image marked answers that
//     a write of it is under way (reason 1012), and so does one of an image of several pieces
//     whose directory changed since the restore looked up its first piece (the listing, its
//     entries' lengths and times): every piece a restore returns is one backup's; a piece opened
//     alone is its last committed copy (rule 3). (Readers.ARetrieveDuringAnArchiveAgainGetsTheCommittedLog,
//     Readers.ARestoreMeetingABackupAgainSaysAWriteIsUnderWay)
//     Kept by: Context::find_log (a marked log where no other matches); Context::find_backups
//     (WriteUnderWay), held_image_state and sqluvget_body with Context::image_state_now
//     (lib/db2/db2_pgn_api.cpp).
//
//  4. The commit is the writer's unlink of its own marker, after those of dead writers of the same
//     object: the new copy stands and the prior goes, whatever markers others made meanwhile. A
//     writer's unlink of the marker of another writer of the object still at work is refused
//     (busy), and its commit stands all the same. (FileStoreTest.ACommitStandsWhenAnotherWritersMarkerCameMeanwhile,
//     DataSession.ACommitLeavesTheMarkerOfAWriterStillAtWork)
//     Kept by: sqluvend_body's commit (Context::remove_stale_markers, then
//     Context::remove_marker); the appliance's FileWrites::marker_unlink and FileStore::remove
//     (FileStore::commit_rewrite, ReferenceLedger::drop_prior).
//
//  5. The abort is the writer's unlink of its object while the rewrite is its own: the appliance
//     puts the prior back (a new object's name goes), then the writer unlinks its marker. The
//     same unlink again from that writer while its marker stays (its first answer was lost with
//     its connection) is answered and does nothing. Any other unlink of an object removes it.
//     (FileStoreTest.TheWritersUnlinkOfItsUnfinishedRewriteKeepsTheFirstCopy,
//     FileStoreTest.AWriterWhoseConnectionEndedKeepsItsWriteForTheGraceOnly,
//     DataSession.AbortRemovesTheObjectAndRestoreFindsThePreviousImage)
//     Kept by: remove_written_object (lib/db2/db2_pgn_api.cpp); the appliance's
//     FileWrites::aborts and FileWrites::repeats_abort, FileStore::remove
//     (ReferenceLedger::restore_prior).
//
//  6. A writer is the party that made a marker, not its connection. When its management
//     connection ends, its handles close and it is away: its rewrites stay its own, and keep other
//     writers out (so do its markers of files it had not cut yet), for the appliance's grace
//     (writer_grace_ms, a few seconds): another writer's open of the name is answered
//     MI_STS_EAGAIN meanwhile, and asked again until the name is free or its writer is back
//     (MI_STS_EBUSY). The plug-in, which reconnects once after a broken request and sends it
//     once more (a marker's creation, a file's open and its cut too, which hold no handle of the
//     old connection), first names each marker it holds on the new connection (a stat of it): the
//     appliance takes that connection for the marker's writer, whose commit or abort is then its
//     own; an exclusive open it had carried out for that writer is answered as that open, and a
//     second cut keeps the prior the first kept. A file's requests once it is open stay on its
//     connection: lost there, the write fails and nothing of it commits. A writer that has not come back
//     within the grace is gone: the appliance finishes what its markers show, as a start does (a
//     cut object gets its prior back, a new one goes, one not yet cut stays; an image stays only
//     when every marker names a piece there and no piece goes, else it goes whole; the markers
//     go), once no writer at work has a part in that image (or that log); a marker named after
//     that is answered MI_STS_EABORT, and the plug-in neither commits nor removes anything of the
//     write (its commit fails). A start knows nothing of a run's writers: it finishes what every
//     marker on disk shows. (FileStoreTest.AWriterWhoseConnectionEndedKeepsItsWriteForTheGraceOnly,
//     FileStoreTest.AGoneWritersImageIsFinishedWholeOnceNoWriterAtWorkHasAPartInIt,
//     FileStoreTest.AStartFinishesWhatTheMarkersShowUnfinished, DroppedConnection.*,
//     KilledWriter.*, Blink.*, AwayWriter.*, Beside.*, FileWrites.EveryEventInEveryStateGetsItsAnswerAndLeavesItsState)
//     Kept by: Context::on_reconnected, make_marker and open_for_writing (lib/db2/db2_context.cpp);
//     the appliance's FileWrites::made_by and busy_while_present,
//     FileStore::disconnected, FileStore::claim, FileStore::finish_gone and finish_directory,
//     the writer standings of FileWrites (away, back, gone), and at a start
//     ReferenceLedger::finish_unfinished and finish_entries.
//
//  7. An image is whole when its directory holds its pieces and no marker. Whatever leaves some of
//     an image's pieces without the others marks the image first and removes the mark last, and a
//     marker goes only after the pieces it hides: an abort of a piece beside others (but of piece
//     1 written over, which leaves the image it had) makes a marker naming no piece and keeps it;
//     a delete of some of an image's pieces makes one before the first goes (so does
//     a delete of one piece that takes a marker along: between the piece and that marker, a dead
//     writer's marker would name a piece gone, which says the image goes whole); a delete of all of
//     them, one named after the first piece it removes (cut before that piece went, the image is
//     whole). The abort never asks to remove a directory that still holds pieces. While a marker
//     that names no piece stands and its maker is at work, the appliance keeps other writers
//     from the image's pieces (busy): a piece written then would go with the image.
//     (DataSession.AnAbortedPieceBesideOtherPiecesLeavesNoImage,
//     RemovalCut.AFailedBackupsImageIsGoneWholeAfterACutAtAnyStepOfItsRemoval,
//     RemovalCut.ABackupAgainWithFewerPiecesIsWholeOrGoneAfterACutAtAnyStepOfTheRemoval)
//     Kept by: image_abort_cut, image_delete_cut, image_cut_mark and image_cut_unmark
//     (inc/db2/db2_image_cut.h), which remove_written_object and Context::delete_backups use
//     (db2vtool's remove_pieces_above deletes through the latter); the appliance's
//     finish_directory (not while a writer at work has a part in the image) and
//     ReferenceLedger::finish_entries (the pieces stay whole or all go).
//
//  8. Who removes what. The plug-in's abort removes the object it wrote and its marker (and the
//     timestamp directory when nothing else is left in it), a failed open only an object it made
//     (one that may have cut a copy written before leaves its marker for the appliance to finish,
//     rule 6: the marker's removal would commit the cut);
//     db2vtool removes an image whose backup failed after it committed a piece (the whole
//     timestamp), and, after a backup that returned, the pieces of an earlier backup above its
//     count; the appliance's start removes what a cut left marked.
//     (Faults.FailedUploadIsAbortedNeverCommitted, DataSession.AnOpenThatMadeItsObjectAndFailedRemovesIt,
//     Db2vtoolBadInput.ABackupFailingAtItsSecondFileLeavesNothingThatRestores,
//     Db2vtoolBadInput.AnImageBackedUpAgainWithFewerPiecesRestoresAsTheSecondBackup)
//     Kept by: remove_written_object, from sqluvend_body and from open_for_writing for a failed
//     open (lib/db2/db2_pgn_api.cpp); db2vtool's backup_images and remove_pieces_above
//     (app/db2vtool/actions.cpp); the appliance's ReferenceLedger::finish_unfinished.
//
// What no rule covers: between two pieces nothing marks an image, so a backup cut there (its
// db2vtool killed, or its removal unable to reach the appliance) leaves the pieces it committed,
// which a first backup's image lists and restores as fewer pieces; a backup again under a stored
// timestamp then holds the new pieces beside the earlier backup's others, and so does one cut
// during a later piece before its abort marked the image (that piece gets its prior back), and
// one cut between a shorter backup's last commit and the first step of the removal of the pieces
// above it. Db2 never backs up twice under one timestamp.
#pragma once
