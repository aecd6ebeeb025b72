// SPDX-License-Identifier: GPL-3.0-or-later
// The window's status slot with any text. Byte 0 picks how the rest is read: 0 UTF-8, 1 UTF-16
// (native byte order), 2 Latin-1. A keyword must show its row; any other text changes nothing.

#include "harness.h"
#include "ui/sendDataWidget.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

struct Row {
    const char *keyword;
    bool logs;
    bool disablesButton;
    bool resetsProgress;
};

const Row rows[] = {
    {"openFail", true, false, false},           {"openDeviceFail", true, false, false},
    {"openDeviceSuccess", false, false, false}, {"SendEnd", true, false, false},
    {"Sending", false, false, false},           {"NotPrintFinished", false, true, false},
    {"PrintFinished", false, true, false},      {"PrintPause", false, true, false},
    {"PrintStop", false, true, true},           {"SendFail", true, false, false},
    {"ConnectionLost", true, false, false},
};

constexpr int startProgress = 37;
const QString logName = QStringLiteral("printLog.txt");
constexpr qint64 logLimit = 1 << 20;
const QString marker = QStringLiteral("\x01 before");

QTemporaryDir *folder;
sendDataWidget *window;
QLabel *label;
QPushButton *button;
QProgressBar *bar;

QString decode(fuzz::Input &input) {
    const int form = input.byte() % 3;
    const QByteArray bytes = input.rest();
    if (form == 0) {
        return QString::fromUtf8(bytes);
    }
    if (form == 1) {
        return QString(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2);
    }
    return QString::fromLatin1(bytes);
}

qint64 logSize() {
    return QFileInfo(folder->filePath(logName)).size();
}

// The working folder is the scratch folder only while the window writes its log: libFuzzer
// keeps its own files relative to the folder it was started in.
class InScratchFolder {
public:
    InScratchFolder() : saved(QDir::currentPath()) { QDir::setCurrent(folder->path()); }
    ~InScratchFolder() { QDir::setCurrent(saved); }
    InScratchFolder(const InScratchFolder &) = delete;
    InScratchFolder &operator=(const InScratchFolder &) = delete;

private:
    const QString saved;
};

} // namespace

// Fontconfig, loaded for the window's fonts, keeps allocations past exit that are not ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::silenceQt();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fuzz::fail("no scratch folder", scratch.errorString());
    }
    folder = &scratch;
    // Created once and kept for the whole run, as the program keeps its window.
    new QApplication(*argc, *argv);
    window = new sendDataWidget;
    label = window->findChild<QLabel *>();
    button = window->findChild<QPushButton *>();
    bar = window->findChild<QProgressBar *>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const QString text = decode(input);

    if (logSize() > logLimit) {
        QFile::remove(folder->filePath(logName));
    }
    label->setText(marker);
    button->setEnabled(true);
    bar->setValue(startProgress);
    const qint64 logBefore = logSize();

    {
        InScratchFolder inFolder;
        QMetaObject::invokeMethod(window, "setStatus", Q_ARG(QString, text));
    }

    const Row *row = nullptr;
    for (const Row &candidate : rows) {
        if (text == QLatin1String(candidate.keyword)) {
            row = &candidate;
        }
    }
    auto fail = [&](const char *invariant) {
        fuzz::fail(invariant, QStringLiteral("text '%1' (%2 UTF-16 units), label now '%3'")
                                  .arg(text)
                                  .arg(text.size())
                                  .arg(label->text()));
    };
    if (!row) {
        if (label->text() != marker || !button->isEnabled() || bar->value() != startProgress ||
            logSize() != logBefore) {
            fail("text that is no keyword changed the window");
        }
        return 0;
    }
    if (label->text() == marker || label->text().isEmpty()) {
        fail("a keyword left the label");
    }
    if (button->isEnabled() == row->disablesButton) {
        fail("the button's state does not follow the keyword");
    }
    if ((bar->value() == 0) != row->resetsProgress) {
        fail("the progress bar does not follow the keyword");
    }
    if ((logSize() > logBefore) != row->logs) {
        fail("the log does not follow the keyword");
    }
    return 0;
}
