// The connection dialog's port box: an editable drop-down whose list offers
// the last port that connected and the ports found under the discovery roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QScreen>
#include <QStandardPaths>

#include "AppTestSupport.h"
#include "app/PortComboBox.h"

namespace Varendal::Rfid::Testing {
namespace {

namespace fs = std::filesystem;

const fs::path FakeTree = fs::path(TAGPROBE_TEST_DATA_DIR) / "serial-ports";

struct Entry {
    QString Path;   // what choosing it puts in the box
    QString Shown;  // what the open list shows

    friend bool operator==(const Entry&, const Entry&) = default;
};

void PrintTo(const Entry& entry, std::ostream* os) {
    *os << "{" << entry.Path.toStdString() << " | " << entry.Shown.toStdString() << "}";
}

class PortListTest : public FakeAppFixture {
  protected:
    void TearDown() override {
        _dialog.reset();
        FakeAppFixture::TearDown();
    }

    // A connection dialog of the page's reader, looking for ports under `discovery`.
    void OpenDialog(UI::PortDiscovery discovery) {
        _dialog = std::make_unique<UI::ConnectionDialog>(Reader(), std::move(discovery), Page());
        _dialog->show();
        _box = ControlOf<UI::PortComboBox>(_dialog.get(), "_portNameComboBox");
        _text = ControlOf<QLineEdit>(_dialog.get(), "_portNameTextBox");
        ASSERT_NE(_box, nullptr);
        ASSERT_NE(_text, nullptr);
    }

    // Opens the drop-down as a click does and reads its entries.
    std::vector<Entry> OpenList() {
        _box->showPopup();
        std::vector<Entry> entries;
        for (int row = 0; row < _box->count(); ++row) {
            entries.push_back({_box->itemData(row, Qt::EditRole).toString(),
                               _box->itemData(row, Qt::DisplayRole).toString()});
        }
        return entries;
    }

    static QString Path(const fs::path& path) { return QString::fromStdString(path.string()); }

    std::unique_ptr<UI::ConnectionDialog> _dialog;
    UI::PortComboBox* _box = nullptr;
    QLineEdit* _text = nullptr;
};

TEST_F(PortListTest, OffersTheLastPortFirstThenTheDiscoveredPortsAndChoosingOneTakesItsPath) {
    Connect();  // /dev/fake0 becomes the last port
    Reader().Disconnect();
    OpenDialog({FakeTree / "sys", FakeTree / "dev"});
    EXPECT_EQ(_text->text(), "");

    const fs::path dev = FakeTree / "dev";
    const QString adapter = Path(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0");
    const QString acm = Path(dev / "ttyACM0");
    const std::vector<Entry> expected{
        {"/dev/fake0", "/dev/fake0"},
        {adapter, adapter + Q(" — FTDI FT232R USB UART (A10K3XQZ)")},
        {acm, acm + Q(" — Varendal AT188 Handheld Reader")},
        {Path(dev / "ttyS0"), Path(dev / "ttyS0")},
        {Path(dev / "rfcomm0"), Path(dev / "rfcomm0")},
        {Path(dev / "rfcomm1"), Path(dev / "rfcomm1")},
    };
    EXPECT_EQ(OpenList(), expected);
    EXPECT_EQ(_text->text(), "") << "opening the list changes nothing in the box";
    EXPECT_GE(_box->view()->window()->width(),
              std::min(_box->view()->sizeHintForColumn(0),
                       _box->screen()->availableGeometry().width() - 2))
        << "the long entries are shown whole, as far as the screen allows";

    // The operator points at the ACM device in the open list (hovering makes it current)
    // and presses Enter.
    QAbstractItemView* list = _box->view();
    ASSERT_TRUE(WaitUntil([&] { return list->isVisible(); }));
    list->setCurrentIndex(list->model()->index(2, 0));
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !list->isVisible(); }));
    EXPECT_EQ(_text->text(), acm);

    // It connects, and is the first entry of the next dialog, shown with its description.
    QPointer<UI::ConnectionDialog> guarded(_dialog.get());
    Click(ControlOf<QPushButton>(_dialog.get(), "_primaryButton"));
    ASSERT_TRUE(WaitUntil([&] { return Reader().IsConnected(); }));
    EXPECT_EQ(Fake()->CallsStartingWith("Connect "),
              std::vector<std::string>{"Connect " + acm.toStdString()});
    Reader().Disconnect();
    OpenDialog({FakeTree / "sys", FakeTree / "dev"});
    const std::vector<Entry> entries = OpenList();
    ASSERT_EQ(entries.size(), 5u) << "the ACM device is listed once";
    EXPECT_EQ(entries[0], expected[2]);
    EXPECT_EQ(entries[1], expected[1]);
}

TEST_F(PortListTest, TheTypedTextIsPassedUnchangedAndOnlyASuccessIsRemembered) {
    OpenDialog({FakeTree / "none", FakeTree / "none"});
    auto* primary = ControlOf<QPushButton>(_dialog.get(), "_primaryButton");
    // A failed attempt is not remembered.
    Type(_text, Q(Script().MissingPort.c_str()));
    Click(primary);
    ASSERT_TRUE(WaitForErrorLine(Q("open /dev/does-not-exist")));
    ASSERT_TRUE(WaitUntil([&] { return primary->isEnabled(); }));
    const std::vector<Entry> before = OpenList();
    _box->hidePopup();
    EXPECT_EQ(_text->text(), Q(Script().MissingPort.c_str()));
    for (const Entry& entry : before) {
        EXPECT_NE(entry.Path, Q(Script().MissingPort.c_str()));
    }

    // Blanks and all: the text goes to the reader as typed, and is remembered as such.
    const QString typed = Q(" /dev/pts/41 ");
    Type(_text, typed);
    EXPECT_EQ(_text->text(), typed) << "nothing completes the text";
    Click(primary);
    ASSERT_TRUE(WaitUntil([&] { return Reader().IsConnected(); }));
    EXPECT_EQ(Fake()->CallsStartingWith("Connect "),
              std::vector<std::string>{"Connect  /dev/pts/41 "});
    Reader().Disconnect();
    OpenDialog({FakeTree / "none", FakeTree / "none"});
    EXPECT_EQ(_text->text(), "");
    EXPECT_EQ(OpenList(), (std::vector<Entry>{{typed, typed}}));
}

TEST_F(PortListTest, TheListIsBuiltAgainEachTimeItOpensAndKeepsTheText) {
    const fs::path root =
        fs::path(QStandardPaths::writableLocation(QStandardPaths::TempLocation).toStdString()) /
        ("tagprobe-port-list-" + std::to_string(QCoreApplication::applicationPid()));
    fs::remove_all(root);
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev" / "rfcomm0").put('\0');
    OpenDialog({root / "sys", root / "dev"});
    Type(_text, Q("/dev/pts/7"));

    // The entries of this test's tree (the last port of an earlier test may come first).
    auto paths = [&] {
        std::vector<QString> found;
        for (const Entry& entry : OpenList()) {
            if (entry.Path.startsWith(Path(root))) {
                found.push_back(entry.Path);
            }
        }
        _box->hidePopup();
        return found;
    };
    EXPECT_EQ(paths(), std::vector<QString>{Path(root / "dev" / "rfcomm0")});
    std::ofstream(root / "dev" / "rfcomm1").put('\0');
    fs::remove(root / "dev" / "rfcomm0");
    EXPECT_EQ(paths(), std::vector<QString>{Path(root / "dev" / "rfcomm1")});
    EXPECT_EQ(_text->text(), Q("/dev/pts/7"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace Varendal::Rfid::Testing
