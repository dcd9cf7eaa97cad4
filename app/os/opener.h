#pragma once

#include <QString>

#include "core/result.h"

namespace velok::os {

// The desktop's opener: a file with its default application, a folder in the file manager.
class Opener
{
public:
    virtual ~Opener() = default;
    virtual core::Result<void> open(const QString &path) = 0;
    // Shows the file selected in its folder.
    virtual core::Result<void> reveal(const QString &path) = 0;
};

// The desktop's opener.
Opener &opener();

} // namespace velok::os
