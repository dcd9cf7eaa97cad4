#pragma once

#include <QString>

#include <gtest/gtest.h>

#include "e2e/managed_display.h"
#include "e2e/x_input.h"

namespace velok::test {

// The fixture `Base` (the program with its agent's panel) on a display of its own with a window
// manager, for the keyboard and the mouse of the X server: `window` is the program's window there.
template <class Base> class OnDisplay : public Base
{
protected:
    void SetUp() override
    {
        if (const QString why = x.start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        this->app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        this->app.env().insert(QStringLiteral("DISPLAY"), x.display());
        Base::SetUp();
        if (this->HasFatalFailure())
            return;
        window = program_window(x.display(), this->app.pid());
        ASSERT_FALSE(window.isEmpty()) << "no shown window of the program";
    }

    ManagedDisplay x;
    QString window;
};

} // namespace velok::test
