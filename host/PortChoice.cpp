// The one place where a run picks each port: the devices file when it scripts the section, else
// the backend's own.
#include <memory>

#include <fmt/format.h>
#include <glib.h>

#include "base/Log.h"
#include "host/Platform.h"
#include "ports/AddressBook.h"
#include "ports/Audio.h"
#include "ports/Camera.h"
#include "ports/DevicePorts.h"
#include "ports/PhotoLibrary.h"
#include "ports/VideoRecorder.h"
#include "scripted/Devices.h"
#include "scripted/PhotoFolder.h"
#include "scripted/ScriptedCamera.h"
#include "scripted/ScriptedPorts.h"
#include "services/contacts/DesktopContacts.h"
#include "services/contacts/SqliteAddressBook.h"
#include "services/gstreamer/GstAudio.h"
#include "services/gstreamer/GstCamera.h"
#include "services/gstreamer/GstMedia.h"

namespace mavrel {

// Decides at call time, and the test comes first so that a run with a scripted position never
// creates the platform's own port. The next four functions follow the same pattern with their own
// section names; a new port of this kind should keep the order of test, scripted port, platform
// port. The caller owns the port it gets.
std::unique_ptr<PositionPort> positionPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("position")) {
    return scriptedPositionPort(platform.devices());
  }
  return platform.createPositionPort();
}

std::unique_ptr<HeadingPort> headingPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("heading")) {
    return scriptedHeadingPort(platform.devices());
  }
  return platform.createHeadingPort();
}

std::unique_ptr<AccelerationPort> accelerationPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("acceleration")) {
    return scriptedAccelerationPort(platform.devices());
  }
  return platform.createAccelerationPort();
}

std::unique_ptr<BatteryPort> batteryPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("battery")) {
    return scriptedBatteryPort(platform.devices());
  }
  return platform.createBatteryPort();
}

std::unique_ptr<NetworkPort> networkPort() {
  auto& platform = currentPlatform();
  if (platform.devices().scripts("network")) {
    return scriptedNetworkPort(platform.devices());
  }
  return platform.createNetworkPort();
}

// Unlike the ports, the two sources are combined here: the machine's facts are read first and the
// scripted section is then applied on top of them. Reversing the order would let the machine's
// facts replace the scripted ones.
DeviceFacts deviceFacts() {
  auto& platform = currentPlatform();
  DeviceFacts facts = platform.machineFacts();
  if (platform.devices().scripts("device")) {
    scriptDeviceFacts(*platform.devices().section("device"), facts);
  }
  return facts;
}

// Has three outcomes: the platform's camera when the section is not scripted, a pipeline camera
// when the script yields a pipeline, and the scripted camera otherwise.
std::unique_ptr<CameraPort> cameraPort() {
  auto& platform = currentPlatform();
  auto& devices = platform.devices();
  if (!devices.scripts("camera")) {
    return platform.createCameraPort();
  }
  // An empty pipeline text means that none was given. The scripted authorization has to be passed
  // along here because the pipeline port is not handed the devices file.
  if (const auto pipeline = scriptedCameraPipeline(devices); !pipeline.empty()) {
    return pipelineCameraPort(pipeline, scriptedCameraAuthorization(devices));
  }
  return scriptedCameraPort(devices);
}

std::unique_ptr<PhotoLibrary> photoLibrary() {
  auto& platform = currentPlatform();
  // The test is whether the section exists, not scripts() as for the other ports.
  if (!platform.devices().section("photos")) {
    return platform.createPhotoLibrary();
  }
  return scriptedPhotoLibrary(platform.devices());
}

// No choice is made here: the devices file and whether the platform has sound devices both go to
// the GStreamer side.
std::unique_ptr<AudioDevices> audioDevices() {
  auto& platform = currentPlatform();
  return gstAudioDevices(platform.devices(), platform.hasSoundDevices());
}

std::optional<MediaFacts> discoverMedia(const std::filesystem::path& file) {
  return gstDiscoverMedia(file);
}

bool videoRecordingAvailable() {
  return gstVideoRecordingAvailable();
}

// The caller's error string is passed straight on, and nothing is logged here.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::filesystem::path& file,
                                                   std::string& error) {
  return gstVideoRecorder(file, error);
}

namespace {

// A section without an "authorization" entry counts as granted, so a script needs the entry only
// to restrict access or to have permission asked.
MediaAuthorization contactsAuthorization(const Json& section) {
  return mediaAuthorizationNamed(section.value("authorization", std::string("granted")));
}

// Nothing is opened yet: the returned function owns its copy of the path and opens the store when
// it is called. A failure is logged and comes back as an empty pointer, with mayPass handed to the
// store's open for it to report through.
std::function<std::unique_ptr<AddressBookStore>(bool&)> sqliteOpener(std::filesystem::path file) {
  return [file = std::move(file)](bool& mayPass) {
    std::string failure;
    auto opened = SqliteAddressBook::open(file, &failure, &mayPass);
    if (!opened) {
      logf("Contacts: {}", failure);
    }
    return std::unique_ptr<AddressBookStore>(std::move(opened));
  };
}

// Needs an existing "contacts" section, which is dereferenced unchecked; addressBookSource tests
// for it before calling. Denied access only sets a flag, and the records and the opener are filled
// in all the same.
AddressBookSource scriptedAddressBook(Devices& devices) {
  AddressBookSource source;
  const Json& section = *devices.section("contacts");
  const auto authorization = contactsAuthorization(section);
  if (authorization == MediaAuthorization::Denied ||
      authorization == MediaAuthorization::Restricted) {
    source.accessDenied = true;
  } else if (authorization == MediaAuthorization::Undetermined) {
    // The scripted answer is fetched while the source is being built, not when the store is
    // opened. No reply, or a reply without "allow", counts as a refusal.
    const auto reply = devices.answer("permission");
    const bool allowed = reply && reply->value("allow", false);
    logDevice(fmt::format("permission asked: contacts, {}", allowed ? "allowed" : "refused"));
    source.accessDenied = !allowed;
  }
  // Records that are not an array are ignored and leave source.records as it was constructed.
  if (const auto records = section.find("records");
      records != section.end() && records->is_array()) {
    source.records = *records;
  }
  if (const auto store = section.find("store"); store != section.end() && store->is_string()) {
    // A store the file names is the user's to keep: it is used as it is, and filled from the
    // records only while it is empty.
    source.open = sqliteOpener(devices.resolve(store->get<std::string>()));
  } else {
    g_autofree char* folder = g_dir_make_tmp("mavrel-contacts-XXXXXX", nullptr);
    const std::filesystem::path file =
        std::filesystem::path(folder ? folder : g_get_tmp_dir()) / "contacts.sqlite";
    source.open = sqliteOpener(file);
    source.temporaryFolder = file.parent_path();
  }
  // Holds the devices by reference, so they must outlive the returned source and every copy of
  // this function.
  source.resolvePicture = [&devices](std::string_view path) { return devices.resolve(path); };
  return source;
}

}  // namespace

// Tries scripted contacts first, then a run without a desktop address book, then the user's own.
// The setting matters only in the last case, where it is turned into a preference at once and not
// when the store is opened.
AddressBookSource addressBookSource(std::string_view storeSetting) {
  auto& devices = currentPlatform().devices();
  if (devices.scripts("contacts")) {
    return scriptedAddressBook(devices);
  }
  AddressBookSource source;
  if (!hasDesktopAddressBook()) {
    // A run without a display and without scripted contacts has no address book.
    source.open = [](bool&) { return std::unique_ptr<AddressBookStore>(); };
    return source;
  }
  // The desktop's service may take seconds to answer: a failed open is not tried again.
  source.open = [preference = storePreference(storeSetting)](bool&) {
    return openUserAddressBook(preference);
  };
  return source;
}

// True only for a scripted section whose authorization is undetermined, the same case in which
// scriptedAddressBook looks up an answer. Without a section it is false, whatever the desktop may
// do.
bool addressBookAsksPermission() {
  const Json* const section = currentPlatform().devices().section("contacts");
  return section && contactsAuthorization(*section) == MediaAuthorization::Undetermined;
}

}  // namespace mavrel
