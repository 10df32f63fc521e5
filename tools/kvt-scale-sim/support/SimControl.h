// Line-based control interface on a Unix stream socket. Every command line gets one
// reply line ("OK ..." or "ERR ..."); unsolicited lines start with "EVENT " and go to
// every connected client.
#pragma once

#include "SimEventLoop.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kvt::sim {

class TControlServer {
public:
  using THandler = std::function<std::string(const std::string& line)>;

  TControlServer(TEventLoop& loop, std::filesystem::path socketPath, THandler handler);
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  // Sends "EVENT " + text to every client.
  void Broadcast(const std::string& text);

private:
  void Accept();
  void OnClient(int fd, short revents);
  void Drop(int fd);
  static void SendLine(int fd, const std::string& line);

  TEventLoop& FLoop;
  std::filesystem::path FPath;
  THandler FHandler;
  int FListen = -1;
  std::map<int, std::string> FClients;  // descriptor → partial input line
};

}  // namespace kvt::sim
