#pragma once

#include <QMetaEnum>
#include <QString>

// The word for a value of an enum declared with Q_ENUM, where a program or a log reads it: its
// key in lower case (State::Connected is "connected"). The words are part of what quarloctl
// prints, so a renamed key changes its output.
template <typename Enum> QString qrl_enum_name(Enum value)
{
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value))).toLower();
}
