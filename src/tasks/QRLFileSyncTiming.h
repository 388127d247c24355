#pragma once

#include "QRLBoxSSH.h"

#include <chrono>

// The intervals of a file sync task; tests shorten them.
struct QRLFileSyncTiming
{
    std::chrono::milliseconds retry_delay{10000};    // after a run that reported an error
    std::chrono::milliseconds sync_interval{300000}; // FILE_SYNC_INTERVAL, for changes on the box
    double watch_latency = 1.0;                      // seconds between file-system event batches
    // When unison's ssh gives up on a box that stopped answering (as the tunnels' client does).
    QRLBoxSSH::Liveness ssh_liveness;
    // Runs share one SSH connection to the box; off, each run makes its own (as benchmarks
    // compare).
    bool share_connection = true;
    // A run that would delete more files than this waits for the user.
    int deletion_threshold = 50;
};
