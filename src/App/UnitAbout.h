#pragma once
// TfraAbout: the program's name, version and rights notice, and the addresses of the
// website, the manual, service and updates.

#include <QWidget>

class QLabel;

namespace kvt {

class TfraAbout : public QWidget {
public:
  explicit TfraAbout(QWidget* Owner = nullptr);

  QLabel* imgLogo = nullptr;
  QLabel* lblVersionName = nullptr;
  QLabel* lblVersionNumber = nullptr;
  // The four address labels (website, manual, service, updates); a click opens the text.
  QLabel* FLinks[4] = {};
};

}  // namespace kvt
