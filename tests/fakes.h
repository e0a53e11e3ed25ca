// Controls of the link-time fakes of the sound layer (fake_fsound.cpp) and
// the console's keys (fake_console.cpp). Reset both before every test.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct FakeSound {
  float version = 3.74f;
  int output = 6;  // what FSOUND_GetOutput reports; FSOUND_SetOutput leaves it alone
  std::vector<std::string> drivers;
  // When not empty, what FSOUND_GetNumDrivers gives call by call (the last
  // value repeats); when empty, the number of names in `drivers`.
  std::vector<int> driverCounts;
  int driverCountCalls = 0;
  bool initSucceeds = true;
  int initError = 0;  // the error code FSOUND_Init leaves
  int error = 0;      // what FSOUND_GetError gives
  // Every call, e.g. "GetVersion()", "SetOutput(2)", "SetDriver(9)", "Init(44100,32,0)".
  std::vector<std::string> calls;
  // Called, when set, from within the block callback in place of the stream's
  // work: frames handed over, and the wait for the device. Not logged.
  std::function<void(int count)> onFeed;
  std::function<void()> onAwaitRoom;
  // What the wait for the device gives: the frames a graph that pulls wants.
  int awaitRoomWants = 0;
  // What FSOUND_Stream_Pulled gives: the block callback must do nothing but
  // sound.
  bool pulled = false;
};
FakeSound& Fsound();
void ResetFakeSound();

struct FakeConsole {
  std::deque<int> keys;  // given one by one, then kConsoleEof for ever
  int reads = 0;         // ConsoleReadKey calls
  // When set, running out of keys throws instead of giving kConsoleEof, so a
  // short script fails its test rather than ending the process with status 0.
  bool endOfInputThrows = false;
};
FakeConsole& Console();
void ResetFakeConsole();
