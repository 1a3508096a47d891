#include "search_scenes.h"

#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "store/repository.h"
#include "ui/app.h"
#include "ui/frame/search_frame.h"
#include "ui/widget/card.h"
#include "ui/widget/comments.h"
#include "ui/widget/export_window.h"
#include "ui_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace search_scenes {

namespace {

constexpr std::int64_t kGroup = 28855218411241;
const char* const kLinkName = "读书会";

// A small picture of its own colour, stored as the image's thumbnail.
json image(std::int64_t id, int hue, bool stored = true) {
    if (stored) {
        const fs::path dir = config().images_dir() / std::to_string(id);
        fs::create_directories(dir);
        QImage picture(200, 150, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(hue % 360, 90, 220));
        QPainter painter(&picture);
        painter.setBrush(QColor::fromHsv((hue + 40) % 360, 160, 180));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(100, 75), 50, 50);
        painter.end();
        picture.save(QString::fromStdString((dir / "thumbnail.jpg").string()));
        picture.save(QString::fromStdString((dir / "large.jpg").string()));
    }
    return {{"image_id", id},
            {"type", "jpg"},
            {"thumbnail", {{"url", "https://images.example/t.jpg"}}},
            {"large", {{"url", "https://images.example/l.jpg"}}}};
}

}  // namespace

std::string seed_archive() {
    const char* texts[] = {
        "今天读完了《长安的荔枝》，小人物在大系统里的挣扎写得很真实。推荐给大家 "
        "<e type=\"hashtag\" hid=\"1\" title=\"%23%E8%AF%BB%E4%B9%A6%23\" />",
        "本周的读书笔记整理好了，重点是第三章关于习惯养成的部分：先把门槛降到最低，再慢慢加量。",
        "<e type=\"mention\" uid=\"9\" title=\"%40%E5%B0%8F%E6%98%8E\" /> "
        "你上次问的书单在这里，按难度排好了。",
        "有没有人一起参加下个月的线下分享？地点暂定在图书馆三楼。",
        "摘抄：真正的自由，是在所有时候都能控制自己。",
        "读《原则》第二遍，比第一遍有更多共鸣。尤其是“痛苦+反思=进步”这一条。",
        "新人报到！平时喜欢历史和经济学，希望在这里认识更多爱读书的朋友。",
        "推荐一个做读书笔记的方法：每读完一章，用三句话写下这一章讲了什么。",
        "今天的打卡：读了 40 页，做了两页笔记。",
        "分享一段话：不要因为走得太远，而忘记为什么出发。",
        "月度总结：本月读完 4 本书，最喜欢的是《人类简史》。",
    };
    json batch = json::array();
    std::int64_t image_id = 78000000;
    int n = 0;
    for (const char* text : texts) {
        json images = json::array();
        for (int i = 0; i < n % 4; ++i) images.push_back(image(++image_id, n * 37 + i * 90));
        if (n == 2) images.push_back(image(++image_id, 0, false));  // never downloaded
        json comments = json::array();
        if (n % 3 == 0) {
            comments.push_back({{"owner", {{"name", "小明"}}},
                                {"text", "写得真好，收藏了！"},
                                {"images", json::array({image(++image_id, 200)})}});
            comments.push_back({{"owner", {{"name", "阿黄"}}},
                                {"text",
                                 "同意楼上 <e type=\"web\" href=\"https%3A%2F%2Fexample.com\" "
                                 "title=\"%E5%8E%9F%E6%96%87%E9%93%BE%E6%8E%A5\" />"}});
            comments.push_back({{"owner", {{"name", "读书人"}}},
                                {"text", "请问这本书有电子版吗？"},
                                {"images", json::array({image(++image_id, 0, false)})}});
        }
        char when[40];
        std::snprintf(when, sizeof when, "2024-05-%02dT%02d:%02d:00.000+0800", 20 - n, 8 + n % 12,
                      (n * 17) % 60);
        batch.push_back(
            {{"topic_id", 8855000000000 + n},
             {"group", {{"group_id", kGroup}, {"name", kLinkName}}},
             {"type", "talk"},
             {"talk",
              {{"owner",
                {{"user_id", 500 + n % 3}, {"name", n % 3 == 0 ? "星主老王" : "书友小李"}}},
               {"text", text},
               {"images", images}}},
             {"show_comments", comments},
             {"create_time", when}});
        ++n;
    }
    bulk_save_topics(batch);
    try {
        add_planet_link(PlanetLink::create(
            kLinkName, config().web_base_url() + "group/" + std::to_string(kGroup)));
    } catch (const std::invalid_argument&) {
        // Seeded before.
    }
    return kLinkName;
}

App* search_page() {
    auto* app = new App;
    app->select_frame_by_name("search");
    SearchFrame* page = app->search_frame;
    page->_refresh_btn->click();
    const int index = page->_planet_menu->findText(QString::fromUtf8(kLinkName));
    page->_planet_menu->setCurrentIndex(index);
    int shown = 0;
    QObject::connect(page, &SearchFrame::page_shown, page, [&shown] { ++shown; });
    page->_search_btn->click();
    wait_until([&] { return shown > 0; });
    QObject::disconnect(page, &SearchFrame::page_shown, page, nullptr);
    return app;
}

CTkCommentWindow* comment_window(App* app) {
    const auto& cards = app->search_frame->cards();
    if (cards.empty()) return nullptr;
    static_cast<TopicCard*>(cards.front())->_comments_btn->click();
    auto windows = open_windows<CTkCommentWindow>();
    return windows.empty() ? nullptr : windows.back();
}

ExportProgressWindow* progress_window(App* app) {
    const fs::path folder = config().export_dir() / "2024-05-20_21-30-00-批量导出";
    fs::create_directories(folder);
    auto* window = new ExportProgressWindow(app->search_frame, folder);
    window->lock();
    window->set_progress(0.4);
    window->set_label(QStringLiteral("导出进度: 4/10"));
    return window;
}

}  // namespace search_scenes
