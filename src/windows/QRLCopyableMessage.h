#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// A message with text the user can select and copy (an address, a path, a command): what the
// app shows when it could not open something itself. Deletes itself when closed. Shown through
// QRLErrorMessage, which places it.
class QRLCopyableMessage : public QDialog
{
    Q_OBJECT

public:
    QRLCopyableMessage(const QString &title, const QString &text, const QString &copyable,
                       QWidget *parent = nullptr);

    QString text() const;
    QString copyable() const;
    QPushButton *copy_button() const { return m_copy; }

private:
    QLabel *m_text;
    QPlainTextEdit *m_copyable;
    QPushButton *m_copy;
};
