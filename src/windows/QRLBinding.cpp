/*
 * Keeps widgets and menu items in step with observed properties. The factories differ mainly in
 * the function they pass to bind, whose constructor starts observing and then refreshes once. Each
 * later change also ends in refresh on the main thread, which reads the key path afresh,
 * transforms the value if asked to and hands it to that function. The two-way factories also
 * connect the widget's signal back to the source, with the binding as context, so that writing
 * back stops when the binding is destroyed.
 */
#include "QRLBinding.h"

#include "QRLBooleanToNumberTransformer.h"
#include "QRLImages.h"
#include "QRLKernel.h"
#include "QRLKeyPathWatcher.h"
#include "QRLStringToNSImageTransformer.h"

#include <QAbstractButton>
#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

namespace {

// "Set": neither none nor false.
bool is_none_or_false(const QVariant &value)
{
    if (qrl_is_none(value))
        return true;
    // Only a real bool can be false here; a number or string that qrl_is_none does not take for
    // none counts as set.
    return value.typeId() == QMetaType::Bool && !value.toBool();
}

// Menu items and widgets show a truth value as enabled/checked/visible: true is 1.
bool truth(const QVariant &value)
{
    static const QRLBooleanToNumberTransformer transformer;
    // A non-bool is first reduced to whether it is there at all: an object pointer at the key path
    // becomes true, then 1, so a control can be enabled by the mere existence of an object.
    const QVariant boolean =
        value.typeId() == QMetaType::Bool ? value : QVariant(!is_none_or_false(value));
    return transformer.transformed_value(boolean).toInt() == 1;
}

} // namespace

QRLBinding::QRLBinding(QObject *owner, QObject *source, const QString &key_path, Apply apply,
                       std::shared_ptr<const QRLValueTransformer> transformer)
    : QObject(owner), m_source(source), m_key_path(key_path), m_apply(std::move(apply)),
      m_transformer(std::move(transformer))
{
    // Without a source nothing is observed and the apply function is never called, so the widget
    // keeps the state it had.
    if (!m_source)
        return;
    observe(m_source, m_key_path, [this](const QVariant &, const QRLChange &) {
        if (is_main_thread()) {
            refresh();
            return;
        }
        // The binding may have been destroyed with its widget before this call gets its turn on
        // the main thread, hence the guarded pointer.
        run_on_main([self = QPointer<QRLBinding>(this)] {
            if (self)
                self->refresh();
        });
    });
    // The value now, none included (an initial observation would leave out a none).
    refresh();
}

void QRLBinding::refresh()
{
    // Read now: a change posted from another thread may have been overtaken by a later one.
    const QVariant value = m_source ? g(m_source, m_key_path) : QVariant();
    m_apply(m_transformer ? m_transformer->transformed_value(value) : value);
}

QRLBinding *QRLBinding::bind(QObject *owner, QObject *source, const QString &key_path, Apply apply,
                             std::shared_ptr<const QRLValueTransformer> transformer)
{
    return new QRLBinding(owner, source, key_path, std::move(apply), std::move(transformer));
}

bool QRLBinding::is_set(const QVariant &value)
{
    return truth(value);
}

QRLBinding *QRLBinding::title(QAction *item, QObject *source, const QString &key_path)
{
    // Shown as written: a '&' in a name is not a keyboard shortcut.
    return bind(item, source, key_path, [item](const QVariant &v) {
        // "R&D" is set as "R&&D", which Qt displays as "R&D".
        item->setText(v.toString().replace(QLatin1Char('&'), QStringLiteral("&&")));
    });
}

QRLBinding *QRLBinding::image(QAction *item, QObject *source, const QString &key_path,
                              bool colour_when_disabled)
{
    return bind(
        item, source, key_path,
        [item, colour_when_disabled](const QVariant &v) {
            QIcon icon = v.value<QIcon>();
            // Qt greys an icon that has no pixmap of its own for the disabled mode, so the same
            // pixmap is registered for both modes at each listed size. A null icon skips this and
            // clears the item's image.
            if (colour_when_disabled && !icon.isNull()) {
                QIcon coloured;
                for (int size : {16, 22, 32, 48, 64}) {
                    const QPixmap pixmap = icon.pixmap(QSize(size, size));
                    coloured.addPixmap(pixmap, QIcon::Normal);
                    coloured.addPixmap(pixmap, QIcon::Disabled);
                }
                icon = coloured;
            }
            item->setIcon(icon);
        },
        std::make_shared<QRLStringToNSImageTransformer>());
}

QRLBinding *QRLBinding::enabled(QAction *item, QObject *source, const QString &key_path)
{
    return bind(item, source, key_path, [item](const QVariant &v) { item->setEnabled(truth(v)); });
}

QRLBinding *QRLBinding::checked(QAction *item, QObject *source, const QString &key_path)
{
    return bind(item, source, key_path, [item](const QVariant &v) { item->setChecked(truth(v)); });
}

QRLBinding *QRLBinding::enabled(QWidget *widget, QObject *source, const QString &key_path,
                                bool negated)
{
    // Comparing with negated flips the result: true with negated set gives true != true, so the
    // widget is disabled.
    return bind(widget, source, key_path,
                [widget, negated](const QVariant &v) { widget->setEnabled(truth(v) != negated); });
}

QRLBinding *QRLBinding::visible(QWidget *widget, QObject *source, const QString &key_path)
{
    return bind(widget, source, key_path,
                [widget](const QVariant &v) { widget->setVisible(truth(v)); });
}

QRLBinding *QRLBinding::text(QLineEdit *field, QObject *source, const QString &key_path)
{
    QRLBinding *binding = bind(field, source, key_path, [field](const QVariant &v) {
        // Typing comes back here through the source's change; setting an equal text again would
        // move the cursor to the end.
        if (field->text() != v.toString())
            field->setText(v.toString());
    });
    QPointer<QObject> target(source);
    // textEdited fires for the user's typing but not for setText, so showing a value does not
    // write it back. Only a plain property name is written; with a dotted path the field just
    // displays.
    QObject::connect(field, &QLineEdit::textEdited, binding, [target, key_path](const QString &t) {
        if (target && !key_path.contains(QLatin1Char('.')))
            target->setProperty(key_path.toUtf8().constData(), t);
    });
    return binding;
}

QRLBinding *QRLBinding::checked(QAbstractButton *check, QObject *source, const QString &key_path)
{
    QRLBinding *binding =
        bind(check, source, key_path, [check](const QVariant &v) { check->setChecked(is_set(v)); });
    // Splits the path at its last dot: "a.b.enabled" gives the owner path "a.b" and the property
    // "enabled". Without a dot the owner path is empty and the property belongs to the source
    // itself.
    const qsizetype dot = key_path.lastIndexOf(QLatin1Char('.'));
    const QString owner_path = dot < 0 ? QString() : key_path.left(dot);
    const QByteArray property = key_path.mid(dot + 1).toUtf8();
    QPointer<QObject> target(source);
    QObject::connect(check, &QAbstractButton::toggled, binding,
                     [target, owner_path, property](bool on) {
                         // Only the user's turn writes: the binding's own updates already match.
                         QObject *owner = !target || owner_path.isEmpty()
                                              ? target.data()
                                              : g(target, owner_path).value<QObject *>();
                         // toggled also fires when the binding calls setChecked, and the
                         // comparison stops that echo. The owner is looked up at each toggle, so a
                         // replaced object gets the write, and when there is none the toggle is
                         // dropped.
                         if (owner && owner->property(property.constData()).toBool() != on)
                             owner->setProperty(property.constData(), on);
                     });
    return binding;
}

void QRLBinding::service_switch(QAbstractButton *check, QObject *source, const QString &config_path)
{
    // Two bindings share the check box: one follows the flag, the other the presence of the object
    // that holds it.
    checked(check, source, config_path + QStringLiteral(".enabled"));
    enabled(check, source, config_path);
}

// Sets both labels once and observes nothing, so the caller has to call it again whenever the
// state changes.
void QRLBinding::show_state(QLabel *state, QLabel *state_image, const QString &description,
                            const QString &image)
{
    state->setText(description);
    QRLImages::show_picture(state_image, image, QSize(12, 12));
}
