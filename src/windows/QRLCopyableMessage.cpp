/*
 * Lays out a warning dialog with a plain sentence above a read-only, selectable text field. The
 * Copy button puts the field's whole text on the clipboard and leaves the dialog open, while OK
 * closes it. The accessors read the text back from the widgets, which are the only place it is
 * kept.
 */
#include "QRLCopyableMessage.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

QRLCopyableMessage::QRLCopyableMessage(const QString &title, const QString &text,
                                       const QString &copyable, QWidget *parent)
    : QDialog(parent), m_text(new QLabel(text)), m_copyable(new QPlainTextEdit(copyable)),
      m_copy(new QPushButton(tr("Copy")))
{
    setObjectName(QStringLiteral("copyableMessage"));
    setWindowTitle(title);
    // Closing deletes the dialog, so it has to be created with new and a plain pointer to it must
    // not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    m_text->setObjectName(QStringLiteral("messageLabel"));
    // The sentence may hold a server's reason or a box's name: shown as it is, never as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_copyable->setObjectName(QStringLiteral("copyableTextEdit"));
    m_copyable->setReadOnly(true);
    m_copyable->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Room for a long command over a few lines, no more.
    const int lines = qBound(1, int(copyable.size() / 60) + 1, 4);
    // About 60 characters are counted per line: 130 characters give 130 / 60 + 1 = 3 lines, an
    // empty text gives 1, and from 180 on it stays at 4 and the field scrolls. The fixed-width
    // font is set earlier because the line height is taken from it.
    m_copyable->setFixedHeight(m_copyable->fontMetrics().lineSpacing() * lines + 14);
    m_copy->setObjectName(QStringLiteral("copyButton"));

    auto *buttons = new QDialogButtonBox;
    // The action role neither accepts nor rejects, so the box does not close the dialog on Copy.
    buttons->addButton(m_copy, QDialogButtonBox::ActionRole);
    QPushButton *ok = buttons->addButton(QDialogButtonBox::Ok);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        // Takes the full text, whatever part of it is selected.
        QGuiApplication::clipboard()->setText(m_copyable->toPlainText());
        m_copy->setText(tr("Copied"));
    });

    auto *icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(m_text, 1);
    // Installing the layout on the dialog makes it the parent of the widgets created without one,
    // which are then deleted with it.
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_copyable);
    layout->addWidget(buttons);
    setMinimumWidth(480);
    // The text starts out selected, so the usual copy shortcut works once the field has focus.
    m_copyable->selectAll();
}

QString QRLCopyableMessage::text() const
{
    return m_text->text();
}

QString QRLCopyableMessage::copyable() const
{
    return m_copyable->toPlainText();
}
