#pragma once

#include "QRLBoxSSH.h"
#include "QRLConstants.h"

#include <chrono>

// The intervals of a file sync task; tests shorten them.
struct QRLFileSyncTiming
{
    // After a run that reported an error.
    std::chrono::milliseconds retry_delay = QRLConstants::FILE_SYNC_RETRY_DELAY;
    // For changes on the box that no watcher reported.
    std::chrono::milliseconds sync_interval = QRLConstants::FILE_SYNC_INTERVAL;
    // File-system changes are reported once they pause for watch_settle, at most once per
    // watch_latency (both sides).
    std::chrono::milliseconds watch_latency = QRLConstants::FILE_SYNC_LATENCY;
    std::chrono::milliseconds watch_settle = QRLConstants::FILE_SYNC_SETTLE;
    // When unison's ssh gives up on a box that stopped answering (as the tunnels' client does).
    QRLBoxSSH::Liveness ssh_liveness;
    // Runs share one SSH connection to the box; off, each run makes its own (as benchmarks
    // compare).
    bool share_connection = true;
    // How long a run waits for the shared connection to open before it connects by itself.
    std::chrono::milliseconds connection_wait{5000};
    // A first sync into an empty side copies the tree in one stream (QRLBulkCopy); off, unison
    // copies it file by file (as benchmarks compare).
    bool bulk_first_copy = true;
    // Runs that would delete more files than this within an hour wait for the user
    // (QRLDeletionReview).
    int deletion_threshold = 1000;
    // A command in the box about the kept files (their listing, clean-up, a put back) that
    // takes longer is given up (a box that does not answer).
    std::chrono::milliseconds box_command_timeout{60000};
};
