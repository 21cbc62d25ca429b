// SPDX-License-Identifier: GPL-3.0-or-later
// Saves a picture of the X screen, or of one area of it:
//   orvkest-shot FILE.png [X Y WIDTH HEIGHT]
// or compares two pictures of the same size and prints the first and the
// last row in which they differ (status 1 when they do not differ at all):
//   orvkest-shot --rows-differ A.png B.png
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int RowsDiffer(const char* first, const char* second)
{
    QImage a(QString::fromLocal8Bit(first)), b(QString::fromLocal8Bit(second));
    if (a.isNull() || b.isNull() || a.size() != b.size()) {
        std::fprintf(stderr, "orvkest-shot: %s and %s are not two pictures of one size\n", first, second);
        return 2;
    }
    a = a.convertToFormat(QImage::Format_RGB32);
    b = b.convertToFormat(QImage::Format_RGB32);
    int top = -1, bottom = -1;
    const size_t rowBytes = static_cast<size_t>(a.width()) * 4;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
    }
    if (top < 0)
        return 1;
    std::printf("%d %d\n", top, bottom);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--rows-differ") == 0)
        return RowsDiffer(argv[2], argv[3]);
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: %s FILE.png [X Y WIDTH HEIGHT]\n       %s --rows-differ A.png B.png\n", argv[0],
                     argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "%s: no screen\n", argv[0]);
        return 1;
    }
    QPixmap shot = argc == 6 ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                  std::atoi(argv[5]))
                             : screen->grabWindow(0);
    if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "%s: cannot save %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
