#pragma once

#include <QByteArray>
#include <QString>

// The app's one line in the user's OpenSSH configuration (~/.ssh/config): "Include <file>",
// with a comment line above it naming the app, at the very top of the file. OpenSSH takes the
// first value it meets for an option, and an Include below a Host or Match line would only
// apply inside that block, so the top is the one place where the app's entries always work.
//
// Every other byte of the user's file is kept as it is: line ends (a CRLF file gets CRLF
// lines), a missing final line end, comments, other Include lines. A file that is a symbolic
// link (often generated or kept in a dotfiles repository), not a regular file, read-only, or in
// a folder that cannot take a new file is never written: the outcome says why, and the user adds
// the line by hand. Writes go to a temporary file in the same folder that is renamed over the
// old one, with the old file's mode; a new ~/.ssh is made 0700 and a new config 0600.
class QRLSSHConfigInclude
{
public:
    enum class Outcome {
        Unchanged,  // the file already was what it should be
        Written,    // the file was written (or, for remove(), deleted lines)
        NotWritable // nothing written; reason() says why
    };

    struct Result
    {
        Outcome outcome = Outcome::Unchanged;
        QString reason; // for NotWritable: "it is a symbolic link", ...
    };

    // user_config: the OpenSSH configuration to edit; included_file: absolute path of the file
    // the Include line names.
    QRLSSHConfigInclude(const QString &user_config, const QString &included_file);

    // "Include <file>", the file written as OpenSSH reads it back (QRLSSHConfigText); empty
    // when the path cannot be written at all (it holds a control character).
    QByteArray include_line() const;
    // The comment line written above it.
    static QByteArray comment_line();

    // The text with our two lines at the top and no other copy of them.
    QByteArray with_include(const QByteArray &text) const;
    // The text without our comment line and without any Include line of our file.
    QByteArray without_include(const QByteArray &text) const;

    // True when an Include line of our file comes before any Host or Match line.
    bool includes_at_top(const QByteArray &text) const;

    // Puts our lines at the top of the file (making ~/.ssh and the file when missing). A file
    // that may not be written but already has the line (added by hand) is Unchanged.
    Result install() const;
    // Takes our lines out of the file; a missing file is left missing, and a file without them
    // is Unchanged even when it may not be written.
    Result remove() const;

    QString user_config() const { return m_user_config; }

private:
    bool is_ours(const QByteArray &line) const;
    Result check_writable() const;
    Result write(const QByteArray &text) const;

    QString m_user_config;
    QString m_included_file;
};
