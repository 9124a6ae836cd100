#pragma once

#include <memory>

#include "ports/Audio.h"

namespace mavrel {

class Devices;

/// Players and recorders on GStreamer: the microphone is the devices file's when it scripts
/// "microphone", else the machine's own when `machineDevices`, else none.
std::unique_ptr<AudioDevices> gstAudioDevices(Devices& devices, bool machineDevices);

/// How many players and recorders hold a GStreamer pipeline now, for tests that check nothing is
/// left behind.
int livePipelines();

}  // namespace mavrel
