#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivro::e2e {

// A desktop's notification service on the session bus the test runs in: it takes the
// service's name and records every notification it is asked to show.
class NotificationService {
  public:
    struct Note {
        std::string app_name, icon, summary, body;
    };

    explicit NotificationService(bool body_markup = true);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Empty when the service owns its name, else why not.
    const std::string& problem() const { return problem_; }
    std::vector<Note> notes();
    // Waits until `done` holds for the notes recorded; false on time-out.
    bool wait_for(const std::function<bool(const std::vector<Note>&)>& done,
                  std::chrono::milliseconds limit);

  private:
    void run();
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    bool body_markup_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Note> notes_;
    bool ready_ = false;
    std::string problem_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
};

}  // namespace nivro::e2e
