#pragma once

#include "QRLObserver.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

class QAbstractButton;
class QAction;
class QLabel;
class QLineEdit;
class QWidget;
class QRLValueTransformer;

// Binds one attribute of a widget or menu item to an observable key path: the attribute takes
// the (transformed) value at once and again whenever it changes. Changes made on another thread
// are applied on the main thread, with the value read there. A binding belongs to the widget or
// item it updates (a child QObject) and ends with it or with its source.
class QRLBinding : public QObject, public QRLObserver
{
public:
    using Apply = std::function<void(const QVariant &value)>;

    static QRLBinding *bind(QObject *owner, QObject *source, const QString &key_path, Apply apply,
                            std::shared_ptr<const QRLValueTransformer> transformer = {});

    // Menu items.
    static QRLBinding *title(QAction *item, QObject *source, const QString &key_path);
    // colour_when_disabled: the image keeps its colours while the item is disabled (a status
    // line that is not a command).
    static QRLBinding *image(QAction *item, QObject *source, const QString &key_path,
                             bool colour_when_disabled = false);
    static QRLBinding *enabled(QAction *item, QObject *source, const QString &key_path);
    static QRLBinding *checked(QAction *item, QObject *source, const QString &key_path);
    // Widgets.
    static QRLBinding *enabled(QWidget *widget, QObject *source, const QString &key_path,
                               bool negated = false);
    static QRLBinding *visible(QWidget *widget, QObject *source, const QString &key_path);
    // Both ways: the field shows the property, and what the user types is written back.
    static QRLBinding *text(QLineEdit *field, QObject *source, const QString &key_path);
    // Both ways: the check box shows the truth value at the key path, and the user's turn is
    // written back to the object the rest of the path leads to (only when it differs).
    static QRLBinding *checked(QAbstractButton *check, QObject *source, const QString &key_path);

    // A box service's switch: the check box is bound both ways to "<config_path>.enabled" and is
    // usable only while there is a configuration.
    static void service_switch(QAbstractButton *check, QObject *source, const QString &config_path);
    // A service's state line and its picture (its status's description and image; empty: none).
    static void show_state(QLabel *state, QLabel *state_image, const QString &description,
                           const QString &image);

    // A truth value through QRLBooleanToNumberTransformer (none and false are false).
    static bool is_set(const QVariant &value);

private:
    QRLBinding(QObject *owner, QObject *source, const QString &key_path, Apply apply,
               std::shared_ptr<const QRLValueTransformer> transformer);
    void refresh();

    QObject *m_source;
    QString m_key_path;
    Apply m_apply;
    std::shared_ptr<const QRLValueTransformer> m_transformer;
};
