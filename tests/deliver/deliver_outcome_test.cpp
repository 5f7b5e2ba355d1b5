// formrow-deliver's answer is the truth of the row of its own mail, whatever else happens in
// the folder: other programs writing prot.txt, a prot.txt that cannot be written, and files
// under the names formrow-deliver keeps that are no files of its own.
#include "deliver_fixture.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

// Rewrites prot.txt again and again, each time saying the opposite of the time before, as
// runs by hand, of the other build or of a check would; holds the table now and then.
class BusyFolder {
public:
    explicit BusyFolder(const fs::path& folder)
        : rewriter_([this, folder] { rewrite(folder / "prot.txt"); }),
          holder_([this, folder] { hold((folder / "tabelle.csv").string()); }) {}
    ~BusyFolder() {
        stop_ = true;
        rewriter_.join();
        holder_.join();
    }

private:
    void rewrite(const fs::path& protocol) {
        for (int n = 0; !stop_; ++n) {
            std::ofstream(protocol, std::ios::binary | std::ios::trunc)
                << (n % 2 == 0
                        ? "mail.txt gelesen\r\ntabelle.csv eingelesen\r\n"
                          "tabelle.csv um eine Zeile ergaenzt\r\n"
                        : "mail.txt gelesen\r\ntabelle.csv nicht beschreibbar - Abbruch\r\n");
        }
    }
    void hold(const std::string& table) {
        const auto other = platform::make_native_file_system();
        while (!stop_) {
            if (const auto held = other->try_open_existing_exclusive(table)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                other->close(*held);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    std::atomic<bool> stop_{false};
    std::thread rewriter_;
    std::thread holder_;
};

TEST_F(DeliverTest, AnswerIsTheRowsTruthWhileOthersRewriteTheProtocol) {
    constexpr int mails = 60;
    put("tabelle.csv", header());
    const auto mail = [](int n) { return lf_mail(n, std::to_string(n) + "@busy.example.org"); };
    const auto has_row = [this, mail](int n) {
        const std::vector<std::string> stored = rows();
        return std::count(stored.begin(), stored.end(), row(with_crlf(mail(n))));
    };
    std::vector<int> again;
    {
        const BusyFolder busy(work.path());
        std::vector<Child> children;
        for (int n = 0; n < mails; ++n) {
            children.push_back(start_delivery(mail(n), {work.path().string()}, n));
        }
        for (int n = 0; n < mails; ++n) {
            const int status = children[n].wait();
            ASSERT_TRUE(status == EX_OK || status == EX_TEMPFAIL) << status;
            if (status == EX_TEMPFAIL) {
                again.push_back(n);
            }
        }
        // Read once every delivery is over: an answer of 0 if and only if the row is there.
        for (int n = 0; n < mails; ++n) {
            const bool answered_stored = std::find(again.begin(), again.end(), n) == again.end();
            EXPECT_EQ(has_row(n), answered_stored ? 1 : 0)
                << "mail " << n << " answered " << (answered_stored ? 0 : 75) << ": "
                << said(n).value_or("");
        }
    }
    EXPECT_FALSE(again.empty()) << "the table was never held when a delivery came";
    for (const int n : again) {
        EXPECT_EQ(start_delivery(mail(n), {work.path().string()}, n).wait(), EX_OK)
            << said(n).value_or("");
    }
    for (int n = 0; n < mails; ++n) {
        EXPECT_EQ(has_row(n), 1) << "mail " << n << " once, after " << again.size()
                                 << " were delivered again";
    }
    std::cout << "[deliver] " << mails
              << " deliveries beside a protocol rewritten throughout: " << again.size()
              << " answered 75, each mail one row in the end\n";
}

// A prot.txt that cannot be written is the office's loss of a protocol, not the row's: the
// answer still says the row is stored.
TEST_F(DeliverTest, ProtocolThatCannotBeWrittenDoesNotChangeTheAnswer) {
    fs::create_directory(work / "prot.txt");
    EXPECT_EQ(deliver(lf_mail(1, "folder@example.org")), EX_OK) << said().value_or("");
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_TRUE(fs::is_directory(work / "prot.txt"));
}

// Under a name that formrow-deliver keeps in the folder, anything but a regular file of its own
// is refused at once, naming it, before anything is stored.
TEST_F(DeliverTest, NamesItKeepsThatAreNoFilesOfItsOwnAreRefusedAtOnce) {
    struct Case {
        std::string_view name;
        std::string_view kind;
        std::function<void(const fs::path&)> make;
        std::string_view says;
    };
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const auto folder = [](const fs::path& at) { fs::create_directory(at); };
    const auto link = [this](const fs::path& at) {
        write_file(elsewhere / "target", "");
        fs::create_symlink(elsewhere / "target", at);
    };
    const auto hard_link = [this](const fs::path& at) {
        write_file(elsewhere / "target", "");
        fs::create_hard_link(elsewhere / "target", at);
    };
    // The record's index is opened once there is a record.
    const auto beside_record = [this](std::function<void(const fs::path&)> make) {
        return [this, make](const fs::path& at) {
            write_file(work / ".formrow-deliver-ids", "");
            make(at);
        };
    };
    const Case cases[] = {
        {".formrow-deliver-ids", "hard link", hard_link, "is a hard link"},
        {".formrow-deliver.index", "hard link", beside_record(hard_link), "is a hard link"},
        {".formrow-deliver.index", "FIFO", beside_record(fifo), "is a FIFO"},
        {".formrow-deliver.index", "folder", beside_record(folder), "is a folder"},
        {".formrow-deliver.index", "link", beside_record(link), "is a symbolic link"},
        {".formrow-deliver.lock", "hard link", hard_link, "is a hard link"},
        {".formrow-deliver-ids", "FIFO", fifo, "is a FIFO"},
        {".formrow-deliver-ids", "folder", folder, "is a folder"},
        {".formrow-deliver-ids", "link", link, "is a symbolic link"},
        {".formrow-deliver.lock", "FIFO", fifo, "is a FIFO"},
        {".formrow-deliver.lock", "folder", folder, "is a folder"},
        {".formrow-deliver.lock", "link", link, "is a symbolic link"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        c.make(work / c.name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(deliver(lf_mail(1, "odd@example.org")), EX_TEMPFAIL) << c.name << c.kind;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
            << c.name << " as a " << c.kind << ": no wait";
        const std::string why = said().value_or("");
        EXPECT_NE(why.find(std::string(c.name) + " in the folder " + std::string(c.says)),
                  std::string::npos)
            << why;
        EXPECT_EQ(get("mail.txt"), std::nullopt) << c.name << c.kind << ": nothing stored";
        EXPECT_EQ(get("tabelle.csv"), std::nullopt) << c.name << c.kind;
    }
    EXPECT_EQ(read_file(elsewhere / "target"), "") << "nothing written through a link";
    EXPECT_EQ(fs::hard_link_count(elsewhere / "target"), 1U);
}

// A table held longer than the mail system keeps retrying loses mails: the reason says who
// holds it, so that the office can free it.
TEST_F(DeliverTest, HeldTableSaysWhoHoldsIt) {
    const std::string table = header() + row("");
    struct Case {
        std::string_view what;
        std::function<void()> hold_it;
        std::string says;
    };
    int record_lock = -1;
    const Case cases[] = {
        {"a spreadsheet's lock file",
         [this] {
             put(".~lock.tabelle.csv#",
                 ",Erika Muster,erika,pc-buero,13.12.2026 09:12,file:///home/erika/.config/"
                 "libreoffice/4;");
             fs::last_write_time(work / ".~lock.tabelle.csv#",
                                 fs::file_time_type::clock::now() - std::chrono::hours(50));
         },
         "the table is held by the spreadsheet's lock file .~lock.tabelle.csv# of Erika Muster, "
         "erika, pc-buero, 13.12.2026 09:12, there for 2 days 2 hours"},
        {"a record lock over the whole table, as some readers take",
         [this, &record_lock] {
             record_lock = ::open((work / "tabelle.csv").c_str(), O_RDONLY);
             struct flock whole {};
             whole.l_type = F_RDLCK;
             whole.l_whence = SEEK_SET;
             ASSERT_EQ(::fcntl(record_lock, F_SETLK, &whole), 0);
         },
         "the table is held by another program's lock (process " + std::to_string(::getpid()) +
             ")"},
        {"another run", [this] { ASSERT_TRUE(hold("tabelle.csv")); },
         "the table is held by another program's lock"},
    };
    for (const Case& c : cases) {
        put("tabelle.csv", table);
        c.hold_it();
        EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_TEMPFAIL) << c.what;
        const std::string why = said().value_or("");
        EXPECT_NE(why.find("tabelle.csv nicht beschreibbar - Abbruch; " + c.says),
                  std::string::npos)
            << c.what << ": " << why;
        EXPECT_EQ(get("tabelle.csv"), table) << c.what;
        fs::remove(work / ".~lock.tabelle.csv#");
        if (record_lock >= 0) {
            ::close(record_lock);
            record_lock = -1;
        }
        release();
    }
    EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_OK) << said().value_or("");
}

// A mail system's limit on the size of the files a delivery writes (Postfix's
// mailbox_size_limit through .forward): the table that has grown past it is named, with the
// limit and what to do, not only formrow's "nicht beschreibbar"; a mail kept aside that does
// not fit names its file.
TEST_F(DeliverTest, FileSizeLimitOfTheMailSystemIsNamed) {
    std::string table = header();
    while (table.size() < 30000) {
        table += row(with_crlf(lf_mail(static_cast<int>(table.size()), "old@example.org")));
    }
    put("tabelle.csv", table);
    const auto limited = [&](Launch& l) { l.file_size_limit = static_cast<long>(table.size()); };
    EXPECT_EQ(start_delivery_with(lf_mail(1, "limit@example.org"), limited).wait(), EX_TEMPFAIL);
    const std::string why = said().value_or("");
    EXPECT_NE(why.find("tabelle.csv nicht beschreibbar - Abbruch; tabelle.csv (" +
                       std::to_string(table.size()) +
                       " bytes) has reached the file-size limit that the mail system sets for "
                       "deliveries (" +
                       std::to_string(table.size()) + " bytes): raise it"),
              std::string::npos)
        << why;
    EXPECT_EQ(get("tabelle.csv"), table);
    const std::string spam = "Subject: Angebot\n\n" + std::string(8000, 'x') + "\n";
    EXPECT_EQ(start_delivery_with(spam, [](Launch& l) { l.file_size_limit = 4096; }).wait(),
              EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("File too large (the file-size limit that the mail "
                                       "system sets for deliveries is too small"),
              std::string::npos)
        << said().value_or("");
}

// Started with every signal blocked, a delivery that the mail system ends while it waits for
// the folder ends at once, with 75, and leaves nothing behind.
TEST_F(DeliverTest, DeliveryStartedWithSignalsBlockedEndsWhenTold) {
    const int lock = ::open((work / ".formrow-deliver.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Child delivery = start_delivery(lf_mail(1), {work.path().string()}, 0, [] {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto told = std::chrono::steady_clock::now();
    delivery.terminate();
    EXPECT_EQ(delivery.wait(), EX_TEMPFAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(5))
        << "the lock wait is a minute";
    ::close(lock);
    EXPECT_EQ(names(), std::vector<std::string>{".formrow-deliver.lock"});
}

} // namespace
} // namespace formrow::testing
