// Statistics page benchmark; every figure is printed next to its goal or its baseline from the
// same run.
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "../bench_server.h"
#include "../bench_util.h"
#include "core/config.h"
#include "core/utils.h"
#include "jobs/stats_worker.h"
#include "store/repository.h"
#include "ui/frame/stats_frame.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;
using nlohmann::json;

namespace {

constexpr int kRounds = 5;
// Has to match the "group/3" link added in main(), through which the page finds the group.
constexpr std::int64_t kGroup = 3;
// Receives one topic in fifty, so the counting has to filter by group to agree with the scan.
constexpr std::int64_t kOtherGroup = 4;

// The machine is shared: its load beside the figures says how far to trust them.
std::string load_average() {
    // If the file cannot be read, the three strings stay empty and the result is "unknown".
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

// Needs at least one value. It sorts a copy and takes the middle: index 2 of five rounds.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The id is the topic's number, so each picture belongs to one topic. Both links are filled in,
// for the thumbnail and for the large size.
json image(std::int64_t id) {
    const std::string base = "https://images.example/" + std::to_string(id);
    return {{"image_id", id},
            {"type", "jpg"},
            {"thumbnail", {{"url", base + "/t.jpg"}}},
            {"large", {{"url", base + "/l.jpg"}}}};
}

// Five years of topics, one month left out; a quarter of them with a picture, one talk in
// twenty with an attachment, a fifth of them questions that name two members.
json make_topic(std::int64_t n, std::mt19937_64& rng) {
    // Months count from January 2020. 17 would be 2020 + 17 / 12 = 2021 and 1 + 17 % 12 = 6, June
    // 2021; moving it to 18 leaves that month empty and gives July its share.
    int month = static_cast<int>(rng() % 60);
    if (month == 17) month = 18;
    char when[40];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:00.000+0800", 2020 + month / 12,
                  1 + month % 12, int(1 + rng() % 28), int(rng() % 24), int(rng() % 60));
    // The kind of topic, its group, picture and attachment follow from n alone; dates, authors and
    // flags come from the generator. main() relies on this when it works out from n which files to
    // write.
    json topic = {
        {"topic_id", 5000000 + n},
        {"group", {{"group_id", n % 50 == 0 ? kOtherGroup : kGroup}}},
        {"create_time", when},
        {"digested", rng() % 20 == 0},
        {"comments_count", int(rng() % 6)},
        {"show_comments", json::array({{{"owner", {{"name", "评论者"}}}, {"text", "好"}}})}};
    // May be 0, an id that scan() does not credit to any member.
    const std::int64_t author = static_cast<std::int64_t>(rng() % 500);
    // Starts as an empty array, not null, so topics without a picture still store a list.
    json images = json::array();
    if (n % 4 == 0) images.push_back(image(n));
    if (n % 5 == 0) {
        topic["type"] = "q&a";
        // Three questions in four are answered. Only those get an "answer" object, so readers have
        // to allow for its absence.
        const bool answered = rng() % 4 != 0;
        topic["answered"] = answered;
        // Askers are numbered from 100000, which keeps them apart from the authors of talks, 0 to
        // 499. The member asked is always 7, who can also turn up as the author of a talk.
        topic["question"] = {{"text", "一个问题"},
                             {"owner",
                              {{"user_id", 100000 + author},
                               {"name", "提问者"},
                               {"avatar_url", "https://images.example/a"},
                               {"location", ""}}},
                             {"questionee",
                              {{"user_id", 7},
                               {"name", "星主"},
                               {"avatar_url", "https://images.example/b"},
                               {"location", ""}}},
                             {"images", images}};
        if (answered)
            topic["answer"] = {{"text", "回答"}, {"owner", {{"user_id", 7}, {"name", "星主"}}}};
    } else {
        topic["type"] = "talk";
        topic["talk"] = {
            {"owner", {{"user_id", author}, {"name", "成员" + std::to_string(author)}}},
            {"text", "一段话题的文字"},
            {"images", images}};
        // Numbers 1, 21, 41 and so on. They are never multiples of 5, so attachments occur only on
        // talks, and being odd they never land in the other group.
        if (n % 20 == 1)
            topic["talk"]["files"] = json::array({{{"name", "附件" + std::to_string(n) + ".pdf"}}});
    }
    return topic;
}

// The same numbers by a plain walk over the documents in memory, the disk checked the same way.
GroupStats scan(const std::vector<json>& topics, std::int64_t group,
                const std::unordered_set<std::int64_t>& accounts) {
    // A single pass fills maps keyed by month, member and picture; the totals and the disk checks
    // are worked out from those maps afterwards.
    GroupStats s;
    s.group_id = group;
    TopicTally tally;
    // Keyed by month and answered. Talks are always false here, so they get one cell a month,
    // while questions get up to two.
    std::map<std::pair<std::string, bool>, TopicCell> talks, questions;
    std::map<std::int64_t, TopicCell> authors, answerers;
    // Keyed by picture id, so a picture named by several topics would be checked and counted once.
    std::map<std::int64_t, Image> images;
    std::map<std::int64_t, std::pair<json, bool>> members;
    std::vector<AttachmentRef> files;
    for (const json& t : topics) {
        if (t["group"]["group_id"].get<std::int64_t>() != group) continue;
        // Dereferenced without a test, so each document must hold a date that date_from_json() can
        // read. They are kept in the form they have after saving.
        const QDateTime when = *date_from_json(t["create_time"]);
        const std::string month = format_datetime_4(when);
        const bool qa = t["type"] == "q&a";
        const bool answered = qa && t.value("answered", false);
        // For a question the member is whoever answered, with an empty object standing in when
        // nobody has. The two branches have different value kinds, so the result is a temporary
        // whose life the reference extends.
        const json& owner = qa ? t.value("answer", json::object()).value("owner", json::object())
                               : t["talk"]["owner"];
        const std::int64_t member = owner.value("user_id", std::int64_t{0});
        TopicCell& cell = (qa ? questions : talks)[{month, answered}];
        cell.month = month;
        cell.answered = answered;
        ++cell.topics;
        cell.comments += t.value("comments_count", 0);
        // Leaves out id 0 and unanswered questions: a talk counts for its author, a question only
        // for the member who answered it.
        if (member != 0 && (!qa || answered)) {
            TopicCell& by = (qa ? answerers : authors)[member];
            // The name is taken from the member's first topic in document order; later ones only
            // raise the count.
            if (by.topics == 0) by.member_name = owner.value("name", "");
            by.member_id = member;
            by.answered = answered;
            ++by.topics;
        }
        if (t.value("digested", false)) ++s.digests;
        if (!tally.first_topic || when < *tally.first_topic) tally.first_topic = when;
        if (!tally.last_topic || when > *tally.last_topic) tally.last_topic = when;
        // The documents are const, and operator[] on a const JSON object requires the key to
        // exist. make_topic() writes an images list for both kinds of topic.
        const json& list = qa ? t["question"]["images"] : t["talk"]["images"];
        for (const json& i : list)
            images.emplace(i["image_id"].get<std::int64_t>(), Image::from_dict(i));
        if (qa) {
            // Both the asker and the member asked count for member pictures. The map keeps one
            // entry per user id, so somebody named in many questions is counted once.
            for (const auto& [key, asked] :
                 {std::pair{"owner", false}, std::pair{"questionee", true}}) {
                const json& m = t["question"][key];
                auto [it, fresh] =
                    members.emplace(m["user_id"].get<std::int64_t>(), std::pair{m, asked});
                if (!fresh) it->second.second = it->second.second || asked;
            }
        } else if (t["talk"].contains("files")) {
            for (const json& f : t["talk"]["files"])
                files.push_back({group, t["topic_id"], f["name"], when});
        }
    }
    // The keys can be dropped, because each cell carries its own month and answered flag or its
    // member. The lists come out in key order.
    for (auto& [k, c] : talks) tally.talks.push_back(c);
    for (auto& [k, c] : questions) tally.questions.push_back(c);
    for (auto& [k, c] : authors) tally.authors.push_back(c);
    for (auto& [k, c] : answerers) tally.answerers.push_back(c);
    // The program's own functions turn the cells into bars and a ranking; the scan supplies only
    // the cells.
    s.months = month_bars(tally);
    s.members = top_members(tally);
    for (const TopicCell& c : tally.talks) {
        s.talks += c.topics;
        s.comments += c.comments;
    }
    for (const TopicCell& c : tally.questions) {
        s.questions += c.topics;
        s.comments += c.comments;
        // Questions of one month sit in separate cells by answered state, so adding the answered
        // cells gives the total.
        if (c.answered) s.answered += c.topics;
    }
    for (const auto& [id, image] : images) {
        for (PictureSize size : kPictureSizes) {
            // A size the picture has no link for is not counted as referenced.
            if (picture_url(image, size).empty()) continue;
            // Indexed by the enumerator's value, so the array must have a slot for each size in
            // kPictureSizes.
            FileCount& count = s.pictures[static_cast<std::size_t>(size)];
            ++count.referenced;
            std::error_code ec;
            // With an error code, a missing file is reported in `ec` instead of thrown. Only files
            // whose size could be read count as on disk and add their bytes.
            const auto bytes = fs::file_size(picture_file(image, size), ec);
            if (!ec) {
                ++count.on_disk;
                s.files_bytes += static_cast<std::int64_t>(bytes);
            }
        }
    }
    for (const auto& [id, m] : members) {
        ++s.member_pictures.referenced;
        // For members, on disk means that the account was saved; no file is looked up and no bytes
        // are added.
        if (accounts.count(id)) ++s.member_pictures.on_disk;
    }
    for (const AttachmentRef& f : files) {
        ++s.attachments.referenced;
        std::error_code ec;
        const auto bytes = fs::file_size(attachment_file(f), ec);
        if (!ec) {
            ++s.attachments.on_disk;
            s.files_bytes += static_cast<std::int64_t>(bytes);
        }
    }
    return s;
}

// Compares the lists entry by entry and in order, then the totals. Pictures are compared through
// all_pictures() and not size by size.
bool same(const GroupStats& a, const GroupStats& b) {
    bool months = a.months.size() == b.months.size();
    // The sizes are compared first and the loop stops at the first difference, so the index stays
    // within both lists.
    for (std::size_t i = 0; months && i < a.months.size(); ++i)
        months = a.months[i].month == b.months[i].month && a.months[i].talks == b.months[i].talks &&
                 a.months[i].questions == b.months[i].questions;
    bool members = a.members.size() == b.members.size();
    for (std::size_t i = 0; members && i < a.members.size(); ++i)
        members = a.members[i].user_id == b.members[i].user_id &&
                  a.members[i].total() == b.members[i].total();
    return months && members && a.talks == b.talks && a.questions == b.questions &&
           a.answered == b.answered && a.digests == b.digests && a.comments == b.comments &&
           a.all_pictures().referenced == b.all_pictures().referenced &&
           a.all_pictures().on_disk == b.all_pictures().on_disk &&
           a.member_pictures.on_disk == b.member_pictures.on_disk &&
           a.attachments.referenced == b.attachments.referenced &&
           a.attachments.on_disk == b.attachments.on_disk && a.files_bytes == b.files_bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1000, as is any smaller count.
    const int topics_n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
    QTemporaryDir home;
    ConfigOptions options;
    options.home_dir = home.path().toStdString();
    options.app_dir = fs::path(QB_APP_DIR);
    options.db_port = free_loopback_port();
    Config& c = new_config(options);
    const pid_t server = bench::start_bundled_server(c);
    if (server < 0) {
        std::fprintf(stderr, "provisioning failed\n");
        return 1;
    }
    init_client();
    ensure_indexes();

    // The archive: documents kept in memory as stored (dates converted), pictures on disk for
    // nine in ten, attachments for half, the members' accounts for one in three.
    std::mt19937_64 rng(7);
    std::vector<json> documents;
    documents.reserve(topics_n);
    // The inner min cuts the last batch short: 2500 topics go in as 1000, 1000 and 500.
    for (int i = 0; i < topics_n; i += 1000) {
        std::vector<json> batch;
        for (int n = i; n < std::min(topics_n, i + 1000); ++n) batch.push_back(make_topic(n, rng));
        bulk_save_topics(batch);
        // Moved only after the save, which converts the dates in the batch; scan() reads the
        // converted form.
        for (json& t : batch) documents.push_back(std::move(t));
    }
    std::unordered_set<std::int64_t> accounts;
    // Ids 100000, 100003 up to 100498, so 167 accounts, all in the range of the askers. The set
    // gives scan() the same knowledge without asking the database.
    for (int a = 0; a < 500; a += 3) {
        Account account;
        account.user_id = 100000 + a;
        account.name = "提问者";
        account.avatar_url = "https://images.example/a";
        save_account(account);
        accounts.insert(account.user_id);
    }
    for (const json& t : documents) {
        // Recovers the number make_topic() was given by taking off the base it added to the topic
        // id.
        const std::int64_t n = t["topic_id"].get<std::int64_t>() - 5000000;
        // Of the ten multiples of 4 below 40, only 0 is left out, which makes nine in ten.
        if (n % 4 == 0 && n % 40 != 0) {
            const Image i = Image::from_dict(image(n));
            fs::create_directories(i.thumbnail_file().parent_path());
            // The temporary stream closes at the end of the statement, so the file is complete
            // before anything measures it. The content is a placeholder; only presence and size
            // are counted.
            std::ofstream(i.thumbnail_file()) << "thumbnail";
            std::ofstream(i.large_file()) << "large picture";
        }
        // 1 out of each pair such as 1 and 21, hence half of the attachments. Any such number also
        // satisfies n % 20 == 1, so the files list is there.
        if (n % 40 == 1 && t["group"]["group_id"] == kGroup) {
            // Built with topic 0 and an empty date, while scan() passes the real ones; both have
            // to lead to the same path for these files to be found.
            const fs::path p = attachment_file({kGroup, 0, t["talk"]["files"][0]["name"], {}});
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "attachment";
        }
    }
    add_planet_link(PlanetLink::create("统计基准", c.web_base_url() + "group/3"));

    QWidget window;
    window.resize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* page = new StatsFrame(&window);
    layout->addWidget(page);
    int shown = 0;
    // Connected before the window is shown, so the first result cannot be missed by the wait
    // below.
    QObject::connect(page, &StatsFrame::stats_shown, [&shown] { ++shown; });
    window.show();
    while (shown == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);  // all groups
    // The entry is found by its text, which has to be the name given to the link above.
    page->_planet_menu->setCurrentIndex(page->_planet_menu->findText(QStringLiteral("统计基准")));
    while (page->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    const std::string load_before = load_average();
    std::vector<double> on_screen, complete, worker, in_memory;
    bool agree = true;
    int charts = 0;
    QObject::connect(page, &StatsFrame::charts_shown, [&charts] { ++charts; });
    // Blocked in an event loop as the application is, not spinning: the worker and the server
    // need the cores.
    auto wait_for = [page](auto signal, const int& counter, int before) {
        // The counter is tested before the loop is entered, so a signal that came earlier, for
        // instance during the grabs, does not leave it waiting for good. The counting slot was
        // connected first and runs first, so the counter has moved by the time the loop quits.
        QEventLoop loop;
        const auto quit = QObject::connect(page, signal, &loop, &QEventLoop::quit);
        while (counter == before) loop.exec();
        QObject::disconnect(quit);
    };
    for (int r = 0; r < kRounds; ++r) {
        // The group chosen to its charts laid out and painted, then to the file figures.
        const int shown_before = shown, charts_before = charts;
        // Both counters are read before the refresh, so a signal sent while it runs is still
        // noticed.
        auto t = Clock::now();
        page->refresh_stats();
        wait_for(&StatsFrame::charts_shown, charts, charts_before);
        // grab() renders the chart into a pixmap, which makes painting part of the on-screen
        // figure even on a platform without a display.
        page->_month_chart->grab();
        page->_member_chart->grab();
        on_screen.push_back(ms_since(t));
        wait_for(&StatsFrame::stats_shown, shown, shown_before);
        // Measured from the same start as the on-screen figure, so it includes the charts and
        // their painting.
        complete.push_back(ms_since(t));
        t = Clock::now();
        // Called directly on this thread, without the page or its signals, to get the cost of the
        // counting alone.
        const GroupStats counted = compute_group_stats(kGroup);
        worker.push_back(ms_since(t));
        t = Clock::now();
        const GroupStats scanned = scan(documents, kGroup, accounts);
        in_memory.push_back(ms_since(t));
        // One mismatch in any round keeps this false. The direct result and the one the page shows
        // are both held against the scan.
        agree = agree && same(counted, scanned) && same(page->shown_stats(), scanned);
    }
    // A reference into the page, so everything printed from it has to come before the page is
    // deleted.
    const GroupStats& s = page->shown_stats();
    std::printf(
        "statistics page on %d topics (%lld in the group: %lld talks, %lld questions, %zu "
        "months, %lld pictures), median of %d rounds:\n",
        topics_n, static_cast<long long>(s.topics()), static_cast<long long>(s.talks),
        static_cast<long long>(s.questions), s.months.size(),
        static_cast<long long>(s.all_pictures().referenced), kRounds);
    std::printf(
        "  group chosen to charts and topic figures on screen: %.1f ms (goal: under 500 ms)\n",
        median(on_screen));
    std::printf("  group chosen to every figure, files on disk checked: %.1f ms\n",
                median(complete));
    // The ratio uses the time to every figure on the page, not the worker's counting alone: 300 ms
    // against a 150 ms scan would print 2.00x.
    std::printf(
        "  the worker's counting alone: %.1f ms; in-memory scan of the same documents: "
        "%.1f ms; everything/scan %.2fx (goal: at most 3x)\n",
        median(worker), median(in_memory), median(complete) / median(in_memory));
    std::printf("  numbers agree with the scan: %s\n", agree ? "yes" : "NO");
    std::printf("  load average (1, 5, 15 min) before the rounds: %s; after: %s\n",
                load_before.c_str(), load_average().c_str());

    // The page goes while the client is still open, then the client, then the server. Waiting for
    // the server's exit comes before the temporary directory is removed on return.
    delete page;
    close_client();
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    // Only a disagreement with the scan makes the run fail; a missed time goal is printed but does
    // not change the exit code.
    return agree ? 0 : 1;
}
