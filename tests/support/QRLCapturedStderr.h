#pragma once

// Runs fn with the process's standard error redirected into a file and returns what was written
// (the debug log writes there).

#include <QByteArray>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

template <typename Fn> QByteArray captured_stderr(Fn fn)
{
    QTemporaryFile file;
    if (!file.open())
        return "<no temp file>";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    fn();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}
