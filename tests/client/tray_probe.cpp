// Loads the tray glyphs from beside its own executable and reports which loaded, so that tests
// can place it in folders of their choosing.
#include <cstdio>

#include "client/tray.h"
#include "logging/logger.h"

int main() {
    quorin::common::setLogger(quorin::common::makeMultiSinkLogger({quorin::common::makeStdoutLogSink()}));
    quorin::apps::TrayIcons icons;
    quorin::apps::initTrayIcons(nullptr, icons);
    std::printf("armed=%d triggered=%d error=%d\n", icons.armed != nullptr, icons.triggered != nullptr,
                icons.error != nullptr);
    quorin::apps::releaseTrayIcons(icons);
    return 0;
}
