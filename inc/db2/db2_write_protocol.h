// inc/db2/db2_write_protocol.h: the life of an object's name, as the plug-in (lib/db2), db2vtool
// (app/db2vtool/actions.cpp) and the test appliance (tools/appliance/file_writes.h,
// reference_ledger.h) keep it together. Each rule names the tests that hold it.
//
//  1. A name. An object's path is made of the names Db2 gives (server, instance, database, alias,
//     then the type, the timestamp and the piece, or the log's file name), one component each:
//     a name that would split or skip a component ("/", ".", "..") is refused before anything is
//     made, for every action. (PathTest.ANameThatWouldSplitOrSkipAPathComponentIsRefusedForEveryAction,
//     Db2vtoolBadInput.ANameWithASlashIsRefusedBeforeAnythingIsStored)
//
//  2. A marker ("." + object + "." + writer token + ".partial", db2_marker.h) says that its object
//     is unfinished: a write session makes it before it opens its object and removes it as the
//     commit's last step. No lookup, query, restore or retrieve takes a marked log, nor any piece
//     of an image whose directory holds a marker; a marker of the object "image" names no piece
//     and stands for the whole image. (UnfinishedWriter.AKilledImageBackupIsNeverTakenForAnImage,
//     UnfinishedWriter.AKilledLogArchiveIsNeverRetrieved, DataSession.AWriterMarksItsObjectUntilTheCommitIsDone)
//
//  3. The cut. The writer opens its object (a free name made exclusively, a taken one as it
//     stands) and cuts it to length 0. From the cut the appliance keeps the copy committed before
//     (its prior), and the rewrite is the writer's client's: no other client writes the name
//     until its commit or abort, past its close. A reader that opens the name meanwhile gets that
//     prior, its last committed copy (none for a new name). (FileStoreTest.OneConnectedClientWritesAFileAtATime,
//     FileStoreTest.ARewriteCutShortLeavesTheCopyItWasReplacing,
//     FileStoreTest.AReaderOpensTheLastCommittedCopyAtEveryStepOfARewrite)
//
//  4. The commit is the writer's unlink of its own marker, after those of dead writers of the same
//     object: the new copy stands and the prior goes, whatever markers others made meanwhile. A
//     writer's unlink of the marker of another writer of the object still at work is refused
//     (busy), and its commit stands all the same. (FileStoreTest.ACommitStandsWhenAnotherWritersMarkerCameMeanwhile,
//     DataSession.ACommitLeavesTheMarkerOfAWriterStillAtWork)
//
//  5. The abort is the writer's unlink of its object while the rewrite is its own: the appliance
//     puts the prior back (a new object's name goes), then the writer unlinks its marker. Any
//     other unlink of an object removes it. (FileStoreTest.TheWritersUnlinkOfItsUnfinishedRewriteKeepsTheFirstCopy,
//     DataSession.AbortRemovesTheObjectAndRestoreFindsThePreviousImage)
//
//  6. A disconnect leaves the client's writes to nobody: another writer may write, cut and commit
//     the name, and its commit takes the dead writer's marker. A start knows nothing of a run's
//     writers: it finishes what the markers on disk show (a cut object gets its prior back, a new
//     one goes, one not yet cut stays; an image stays only when every marker names a piece there
//     and no piece goes, else it goes whole), then removes the markers.
//     (FileStoreTest.AStartFinishesWhatTheMarkersShowUnfinished,
//     UnfinishedWriter.ACompletedWriteAfterAKilledOneIsListedAndRead,
//     FileWrites.EveryEventInEveryStateGetsItsAnswerAndLeavesItsState)
//
//  7. An image is whole when its directory holds its pieces and no marker. Whatever leaves some of
//     an image's pieces without the others marks the image first and removes the mark last, and a
//     marker goes only after the pieces it hides: an abort of a piece beside others (but of piece
//     1 written over, which leaves the image it had) makes a marker naming no piece and keeps it;
//     a delete of some of an image's pieces makes one before the first goes; a delete of all of
//     them, one named after the first piece it removes (cut before that piece went, the image is
//     whole). The abort never asks to remove a directory that still holds pieces.
//     (DataSession.AnAbortedPieceBesideOtherPiecesLeavesNoImage,
//     RemovalCut.AFailedBackupsImageIsGoneWholeAfterACutAtAnyStepOfItsRemoval,
//     RemovalCut.ABackupAgainWithFewerPiecesIsWholeOrGoneAfterACutAtAnyStepOfTheRemoval)
//
//  8. Who removes what. The plug-in's abort removes the object it wrote and its marker (and the
//     timestamp directory when nothing else is left in it), a failed open only an object it made;
//     db2vtool removes an image whose backup failed after it committed a piece (the whole
//     timestamp), and, after a backup that returned, the pieces of an earlier backup above its
//     count; the appliance's start removes what a cut left marked.
//     (Faults.FailedUploadIsAbortedNeverCommitted, DataSession.AnOpenThatMadeItsObjectAndFailedRemovesIt,
//     Db2vtoolBadInput.ABackupFailingAtItsSecondFileLeavesNothingThatRestores,
//     Db2vtoolBadInput.AnImageBackedUpAgainWithFewerPiecesRestoresAsTheSecondBackup)
//
// What no rule covers: between two pieces nothing marks an image, so a backup cut there (its
// db2vtool killed, or its removal unable to reach the appliance) leaves the pieces it committed,
// which a first backup's image lists and restores as fewer pieces; a backup again under a stored
// timestamp then holds the new pieces beside the earlier backup's others, and so does one cut
// between a shorter backup's last commit and the first step of the removal of the pieces above
// it. Db2 never backs up twice under one timestamp.
#pragma once
