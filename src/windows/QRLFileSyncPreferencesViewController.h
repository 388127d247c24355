#pragma once

#include "QRLViewController.h"

// Placeholder pane: an empty view with its title, until the pane itself is built.
class QRLFileSyncPreferencesViewController : public QRLViewController
{
public:
    explicit QRLFileSyncPreferencesViewController(QObject *parent = nullptr);

protected:
    QWidget *load_view() override;
};
