#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

// Base of the screens of a window: owns a view that is built the first time it is asked for.
// `window` gives the window the view is in, so code written for windows (alert sheets) works
// from a screen as well.
class QRLViewController : public QObject
{
public:
    explicit QRLViewController(QObject *parent = nullptr);
    ~QRLViewController() override;

    // The view, built now if it was not yet.
    QWidget *view();
    bool is_view_loaded() const { return !m_view.isNull(); }
    // The window the view is in, or nullptr while it is in none (builds the view).
    QWidget *window();
    // The screen's title (a preferences pane's title becomes the window's title).
    QString title() const { return m_title; }
    void set_title(const QString &title) { m_title = title; }

protected:
    virtual QWidget *load_view() = 0;

private:
    QPointer<QWidget> m_view;
    QString m_title;
};
