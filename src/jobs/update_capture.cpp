#include <stdexcept>

#include "capture/spider.h"
#include "jobs/update_job.h"

GroupUpdate capture_group_for_update(Spider& engine, const PlanetLink& link,
                                     const UpdateLimits& limits) {
    (void)engine;
    (void)limits;
    // The browser's unattended session is not there yet: an update says so for every group
    // instead of pretending that the group had nothing new.
    throw std::runtime_error("此版本的墨舟还不能在窗口之外抓取星球 " + link.name);
}
