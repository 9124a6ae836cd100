/*
 * Plays and records audio for a web page, which names each sound by a media id and hears back
 * through script calls carrying a kind and a value. A command looks up or makes the id's record in
 * _soundCache, resolves its source to a URL, and hands slow work to a worker that returns to the
 * main thread. While _preparing is set, further commands queue in _waiting and runWaiting replays
 * them in order. _resets tells a returning worker whether the cache was dropped meanwhile, and
 * _alive whether the plugin still exists. Replaced or released recordings finish their files in
 * _finishingRecorders.
 */
#include "plugins/media/MVLSound.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLFileSystems.h"
#include "plugins/media/MediaPaths.h"

namespace mavrel {
namespace fs = std::filesystem;
namespace {

// The kinds are the second argument of the page's status function and tell it how to read the
// third.
constexpr int kStateKind = 1;
constexpr int kDurationKind = 2;
constexpr int kPositionKind = 3;
constexpr int kErrorKind = 9;

// Values sent with kStateKind.
constexpr int kStateRunning = 2;
constexpr int kStatePaused = 3;
constexpr int kStateStopped = 4;

// Codes placed in the error object that is sent with kErrorKind.
constexpr int kErrorAborted = 1;
constexpr int kErrorDecode = 3;
constexpr int kErrorNotSupported = 4;

// A download that stalls must not hold the page forever.
constexpr long kDownloadTimeoutSeconds = 30;

// Gives nothing when the first argument is not a string. Callers then leave the sound cache
// untouched.
std::optional<std::string> mediaIdOf(const MVLInvokedUrlCommand& command) {
  const Json* id = command.argumentPointer(0, ArgumentType::String);
  if (!id) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

// For example, 1.23456 becomes 1235 / 1000, which is 1.235.
double roundedToMilliseconds(double seconds) {
  return std::round(seconds * 1000) / 1000;
}

// The last dot counts only when it comes after the last slash: "take.WAV" has the extension "wav",
// while "a.b/take" has none. The comparison ignores ASCII case whatever the locale.
bool hasExtension(std::string_view source, std::string_view extension) {
  const auto dot = source.rfind('.');
  const auto slash = source.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) {
    return false;
  }
  return g_ascii_strcasecmp(std::string(source.substr(dot + 1)).c_str(),
                            std::string(extension).c_str()) == 0;
}

std::string quoted(const std::string& mediaId) {
  // The id comes from the page: as a JSON string it can never end the call early.
  return jsonText(Json(mediaId));
}

// libcurl treats any count other than the one it passed as a write error and aborts the transfer,
// so the full size is returned.
size_t appendBytes(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

/// The body of `url`, or the reason it could not be had.
std::optional<std::string> download(const std::string& url, const std::string& userAgent,
                                    std::string& error) {
  // The transfer blocks the calling thread until it ends or times out, so this belongs on a
  // worker.
  CURL* curl = curl_easy_init();
  if (!curl) {
    error = "no HTTP client";
    return std::nullopt;
  }
  std::string body;
  // Starts out empty, so an empty first byte after a failure means libcurl left no detail and the
  // generic text for the code is used instead. It must outlive the handle, which keeps a pointer
  // to it.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be wrong on a worker of a
  // program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a web address cannot lead on to a local file or
  // another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
  // An HTTP status of 400 or above becomes a failure; otherwise the server's error page would be
  // saved and played as audio.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!userAgent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    error = errorText[0] ? errorText : curl_easy_strerror(code);
    return std::nullopt;
  }
  return body;
}

}  // namespace

MVLSound::MVLSound(WebView* webView) : MVLPlugin(webView) {
  // Each action waits while a player is being made, so that the page hears in the order it asked.
  addAction("create", &MVLSound::create);
  addAction("startPlayingAudio", &MVLSound::startPlayingAudio);
  addAction("pausePlayingAudio", &MVLSound::pausePlayingAudio);
  addAction("stopPlayingAudio", &MVLSound::stopPlayingAudio);
  addAction("seekToAudio", &MVLSound::seekToAudio);
  addAction("getCurrentPositionAudio", &MVLSound::getCurrentPositionAudio);
  addAction("setVolume", &MVLSound::setVolume);
  addAction("startRecordingAudio", &MVLSound::startRecordingAudio);
  addAction("stopRecordingAudio", &MVLSound::stopRecordingAudio);
  addAction("release", &MVLSound::release);
}

// The recorders and players go before the devices that made them.
MVLSound::~MVLSound() {
  // Destroying the cache drops the records with their players and recorders, and the second line
  // those still finishing, all while _audioDevices exists.
  _soundCache.reset();
  _finishingRecorders.clear();
}

// The devices are made on first use and kept. The qualified name is needed because this method
// hides the free function of the same name.
AudioDevices& MVLSound::audioDevices() {
  if (!_audioDevices) {
    _audioDevices = mavrel::audioDevices();
  }
  return *_audioDevices;
}

// Null when the delegate has gone, so callers must check before resolving a file system URL.
const MVLFileSystems* MVLSound::fileSystems() const {
  const auto delegate = commandDelegate();
  return delegate ? delegate->fileSystems() : nullptr;
}

// The pointer leads into a std::map, so it stays valid while other ids are added, but not after
// this id is erased or the cache is cleared. Callbacks therefore keep the id and look it up again.
MVLAudioFile* MVLSound::cached(const std::string& mediaId) {
  if (!_soundCache) {
    return nullptr;
  }
  const auto found = _soundCache->find(mediaId);
  return found == _soundCache->end() ? nullptr : &found->second;
}

void MVLSound::evalJs(const std::string& script) {
  if (const auto delegate = commandDelegate()) {
    delegate->evalJs(script);
  }
}

// The value goes into the script as it is, so callers must pass a number or finished JSON. With id
// a, kind 1 and value 2 the arguments read ("a",1,2).
void MVLSound::sendStatus(const std::string& mediaId, int kind, std::string_view value) {
  evalJs(fmt::format("{}({},{},{});", kStatusFunction, quoted(mediaId), kind, value));
}

void MVLSound::sendError(const std::string& mediaId, int code, std::string_view message) {
  sendStatus(mediaId, kErrorKind, createMediaErrorWithCode(code, message));
}

std::string MVLSound::createMediaErrorWithCode(int code, std::string_view message) {
  return jsonText(Json{{"code", code}, {"message", std::string(message)}});
}

// Finds the record for an id or makes one from the source. An existing record keeps its own path
// and ignores the one given. The result is null when there is no record and the source is not a
// non-empty string; with doValidation it can also be a record without a resourceURL, so callers
// must check both.
MVLAudioFile* MVLSound::audioFileForResource(const Json& resourcePath, const std::string& mediaId,
                                             bool doValidation, bool forRecording) {
  if (!_soundCache) {
    _soundCache = std::make_unique<std::map<std::string, MVLAudioFile, std::less<>>>();
  }
  MVLAudioFile* audioFile = cached(mediaId);
  std::optional<std::string> error;
  if (!audioFile) {
    if (!resourcePath.is_string() || resourcePath.get_ref<const std::string&>().empty()) {
      error = "invalid media src argument";
    } else {
      audioFile = &(*_soundCache)[mediaId];
      audioFile->resourcePath = resourcePath.get<std::string>();
    }
  }
  // A URL is resolved once and then reused by later plays and recordings of the id. A failed
  // resolution is not stored, so the next command tries again.
  if (doValidation && (!audioFile || !audioFile->resourceURL)) {
    const std::string source = audioFile ? audioFile->resourcePath : std::string();
    auto url = source.empty() ? std::nullopt
               : forRecording ? urlForRecording(source)
                              : urlForPlaying(source);
    if (url && audioFile) {
      audioFile->resourceURL = std::move(url);
    } else if (!url) {
      error = fmt::format("Cannot use audio file from resource '{}'", source);
    }
  }
  if (error) {
    // The page is told here, whether or not a record is returned.
    sendError(mediaId, kErrorAborted, *error);
  }
  return audioFile;
}

bool MVLSound::isPlayablePath(const fs::path& path) const {
  const auto delegate = commandDelegate();
  return isApplicationPath(path, delegate.get());
}

// Tries the forms in a fixed order: web address, documents URL, file system URL, web folder,
// temporary folder, then absolute path. The first form that matches decides. A local source must
// name an existing regular file, while a web address is not contacted until the player is
// prepared.
std::optional<Url> MVLSound::urlForPlaying(const std::string& resourcePath) {
  if (resourcePath.starts_with("http://") || resourcePath.starts_with("https://")) {
    logf("Will use resource '{}' from the Internet.", resourcePath);
    return Url::parse(resourcePath);
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return std::nullopt;
  }
  const auto& directories = delegate->directories();
  std::optional<fs::path> path;
  if (resourcePath.starts_with("documents://")) {
    const auto documents = directories.documents.string() + "/";
    path = documents + resourcePath.substr(std::string_view("documents://").size());
    logf("Will use resource '{}' from the documents folder with path = {}", resourcePath,
         path->string());
    if (!liesInside(*path, directories.documents)) {
      path.reset();
    }
  } else if (resourcePath.starts_with("mvlfile://")) {
    // A file system URL that names no file of its file system is refused, never loaded as it is.
    const MVLFileSystems* files = fileSystems();
    const auto fileSystemPath = files ? files->pathForURL(resourcePath) : std::nullopt;
    if (!fileSystemPath) {
      logf("Unknown resource '{}'", resourcePath);
      return std::nullopt;
    }
    path = *fileSystemPath;
  } else if (delegate->pathForResource(resourcePath)) {
    logf("Found resource '{}' in the web folder.", resourcePath);
    path = *delegate->pathForResource(resourcePath);
  } else if (const auto temporary =
                 fs::path(directories.temporary.lexically_normal().string() + "/" + resourcePath);
             liesInside(temporary, directories.temporary) && fs::is_regular_file(temporary)) {
    log("Will attempt to use file resource from LocalFileSystem.TEMPORARY directory");
    path = temporary;
  } else {
    logf("Will attempt to use file resource '{}'", resourcePath);
    path = fs::path(resourcePath);
    // An absolute path is the one form not tied to a single folder, so it must pass
    // isPlayablePath.
    if (path->is_absolute() && !isPlayablePath(*path)) {
      logf("Resource '{}' is outside the application's folders", resourcePath);
      return std::nullopt;
    }
    // A relative name is not looked for in the program's working folder.
    if (path->is_relative()) {
      path.reset();
    }
  }
  std::error_code error;
  // Refused names meet here with an empty path. The overload with an error code reports an
  // unreadable path as no file instead of throwing, and folders are refused too.
  if (!path || !fs::is_regular_file(*path, error)) {
    logf("Unknown resource '{}'", resourcePath);
    return std::nullopt;
  }
  return Url::fileURL(fs::absolute(*path).string());
}

// Unlike urlForPlaying, the target need not exist yet. The source must end in "wav" in either case
// and must lie in the documents or temporary folder or be a file system URL that may be written.
std::optional<Url> MVLSound::urlForRecording(const std::string& resourcePath) {
  if (!hasExtension(resourcePath, "wav")) {
    logf("Resource for recording must have {} extension", "wav");
    return std::nullopt;
  }
  const auto delegate = commandDelegate();
  if (!delegate) {
    return std::nullopt;
  }
  const auto& directories = delegate->directories();
  fs::path path;
  if (resourcePath.starts_with("documents://")) {
    path = directories.documents.string() + "/" +
           resourcePath.substr(std::string_view("documents://").size());
    logf("Will use resource '{}' from the documents folder with path = {}", resourcePath,
         path.string());
    if (!liesInside(path, directories.documents)) {
      return std::nullopt;
    }
  } else if (resourcePath.starts_with("mvlfile://")) {
    const MVLFileSystems* files = fileSystems();
    auto target = files ? files->fileToWrite(resourcePath) : std::nullopt;
    if (!target) {
      return std::nullopt;
    }
    path = std::move(target->path);
  } else {
    path = resourcePath;
    // A path already inside either folder is taken as it is. Anything else is read relative to the
    // temporary folder, so "take.wav" lands there, and it is checked again in case it climbs out.
    if (!liesInside(path, directories.temporary) && !liesInside(path, directories.documents)) {
      path = fs::path(directories.temporary.string() + "/" + resourcePath);
      if (!liesInside(path, directories.temporary)) {
        return std::nullopt;
      }
    }
  }
  return Url::fileURL(fs::absolute(path).lexically_normal().string());
}

// Wraps each action so that a command arriving during a preparation is stored with its method
// instead of run. Without this a pause could run before the player it is meant for exists.
void MVLSound::addAction(std::string name, Method method) {
  MVLPlugin::addAction(std::move(name), [this, method](const MVLInvokedUrlCommand& command) {
    if (_preparing) {
      _waiting.emplace_back(method, command);
      return;
    }
    (this->*method)(command);
  });
}

// A replayed command may itself start a preparation. The loop then stops, and the rest wait for
// that one to end and call this again.
void MVLSound::runWaiting() {
  while (!_preparing && !_waiting.empty()) {
    // The entry is taken out and removed before it runs, because the command may change the queue.
    const auto [method, command] = std::move(_waiting.front());
    _waiting.pop_front();
    (this->*method)(command);
  }
}

// The record must already have a resourceURL. Everything the worker needs is copied from the
// record here, since the record may be gone by the time the worker returns.
void MVLSound::prepareToPlay(const MVLAudioFile& audioFile, const std::string& mediaId,
                             Json options) {
  const auto delegate = commandDelegate();
  if (!delegate) {
    return;
  }
  const Url& url = *audioFile.resourceURL;
  std::optional<std::string> download;
  fs::path file;
  if (url.isFileURL()) {
    file = url.filePath();
  } else {
    download = url.absoluteString();
    // A random name keeps downloads from overwriting one another in the temporary folder.
    g_autofree gchar* uuid = g_uuid_string_random();
    file = delegate->directories().temporary / uuid;
  }
  // A download may take up to its time limit and a player waits for its stream to be ready:
  // both happen on a worker while the page's later calls to this plugin wait.
  _preparing = true;
  auto prepared = std::make_shared<PreparedPlayer>();
  // The player is created on the calling thread, and only its prepare runs on the worker. The
  // shared PreparedPlayer carries the player and any error back.
  prepared->player = audioDevices().createPlayer(file);
  // The user agent is read now, on this thread. The current _resets is captured to be compared on
  // return, and the delegate is held weakly so that the worker does not keep it alive.
  delegate->runInBackground([this, prepared, download, file, userAgent = delegate->userAgent(),
                             mediaId, options = std::move(options), reset = _resets,
                             alive = std::weak_ptr<int>(_alive),
                             host = std::weak_ptr<MVLCommandDelegate>(delegate)] {
    if (download) {
      // The qualified name is needed because the local variable download hides the function.
      const auto body = mavrel::download(*download, userAgent, prepared->error);
      if (!body) {
        prepared->downloadFailed = true;
      } else if (!writeWholeFile(file, *body)) {
        prepared->error = fmt::format("cannot write {}", file.string());
      }
    }
    // An earlier download or write error skips prepare. A null player is how failure reaches
    // playerPrepared.
    if (!prepared->error.empty() || !prepared->player->prepare(prepared->error)) {
      prepared->player.reset();
    }
    runOnMainThread(host, [this, prepared, download, mediaId, options, reset, alive] {
      // The player is heard on the main loop: it goes on the main thread, whatever happens.
      auto player = std::move(prepared->player);
      // No member may be touched before this check, since the plugin may have been destroyed while
      // the worker ran.
      if (alive.expired()) {
        return;
      }
      _preparing = false;
      if (prepared->downloadFailed) {
        logf("Unable to download audio from: {}", *download);
      }
      // A page reset or a memory warning has forgotten the record meanwhile.
      if (reset == _resets) {
        playerPrepared(std::move(player), prepared->error, mediaId, options);
      }
      // Runs last, so the page hears the outcome of this start before the answers to the commands
      // that waited. It also runs after a reset, for the commands the new page has sent meanwhile.
      runWaiting();
    });
  });
}

void MVLSound::playerPrepared(std::unique_ptr<AudioPlayer> player, const std::string& error,
                              const std::string& mediaId, const Json& options) {
  MVLAudioFile* audioFile = cached(mediaId);
  if (!audioFile) {
    return;
  }
  if (!player) {
    logf("Failed to initialize AVAudioPlayer: {}", error);
    log("");
    sendError(mediaId, kErrorNotSupported, "");
    return;
  }
  // Holds the id and not the record, which is looked up again when playback ends.
  player->onFinished = [this, mediaId](bool successfully) {
    audioPlayerDidFinishPlaying(mediaId, successfully);
  };
  // The player is stored before play, which takes it from the record. Later starts of this id
  // reuse it without another download.
  audioFile->player = std::move(player);
  play(*audioFile, mediaId, options);
}

// Only registers the source: with validation off, the path is not resolved until the first play or
// recording. A second create for a known id succeeds and keeps the old source.
void MVLSound::create(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  if (!mediaId) {
    log("Media: the media id must be a text");
    return;
  }
  const Json source = command.argumentAtIndex(1);
  if (audioFileForResource(source, *mediaId, false, false)) {
    sendPluginResult(MVLPluginResult::resultWithStatus(MVLCommandStatus::OK),
                     command.callbackIdText());
    return;
  }
  sendError(*mediaId, kErrorAborted,
            fmt::format("Failed to initialize Media file with path {}",
                        source.is_string() ? source.get<std::string>() : jsonText(source)));
}

// The source in argument 1 matters only when the id has no record yet, for instance after a memory
// warning emptied the cache.
void MVLSound::startPlayingAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  if (!mediaId) {
    return;
  }
  MVLAudioFile* audioFile = audioFileForResource(command.argumentAtIndex(1), *mediaId, true, false);
  if (!audioFile || !audioFile->resourceURL) {
    return;
  }
  const Json options = command.argumentAtIndex(2, Json::object(), ArgumentType::Dictionary);
  // The first start has to prepare a player and returns before any sound; playerPrepared then
  // calls play with the same options.
  if (!audioFile->player) {
    prepareToPlay(*audioFile, *mediaId, options);
    return;
  }
  play(*audioFile, *mediaId, options);
}

// The record must have a player.
void MVLSound::play(MVLAudioFile& audioFile, const std::string& mediaId, const Json& options) {
  logf("Playing audio sample '{}'", audioFile.resourcePath);
  const auto loops = options.find("numberOfLoops");
  // The page counts plays and the player is given one less: 3 is passed as 2, and 1 as 0, the same
  // as when the option is missing. A fraction is cut first, so 2.9 gives 1.
  const int numberOfLoops =
      loops != options.end() && loops->is_number() ? static_cast<int>(loops->get<double>()) - 1 : 0;
  AudioPlayer& player = *audioFile.player;
  player.setNumberOfLoops(numberOfLoops);
  // A sound that is already playing is stopped before it is started again; a paused one is not.
  if (player.playing()) {
    player.stop();
  }
  // Applies a volume that the page may have set before the player existed.
  if (audioFile.volume) {
    player.setVolume(*audioFile.volume);
  }
  player.play();
  // Both calls go in one script, so the duration is known before the running state arrives. A
  // duration of 2.34567 is sent as 2.346.
  evalJs(fmt::format("{0}({1},{2},{3:.3f});\n{0}({1},{4},{5});", kStatusFunction, quoted(mediaId),
                     kDurationKind, roundedToMilliseconds(player.duration()), kStateKind,
                     kStateRunning));
}

void MVLSound::pausePlayingAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile || !audioFile->player) {
    return;
  }
  logf("Paused playing audio sample '{}'", audioFile->resourcePath);
  audioFile->player->pause();
  sendStatus(*mediaId, kStateKind, std::to_string(kStatePaused));
}

// The player stays in the record, so the next start needs no new preparation.
void MVLSound::stopPlayingAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile || !audioFile->player) {
    return;
  }
  logf("Stopped playing audio sample '{}'", audioFile->resourcePath);
  audioFile->player->stop();
  sendStatus(*mediaId, kStateKind, std::to_string(kStateStopped));
}

void MVLSound::seekToAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile || !audioFile->player) {
    return;
  }
  // The page gives milliseconds: 1500 means 1.5 seconds. A missing or non-numeric value counts as
  // 0.
  const Json* milliseconds = command.argumentPointer(1, ArgumentType::Number);
  // A position before the start is the start.
  const double position = std::max(0.0, milliseconds ? milliseconds->get<double>() / 1000 : 0.0);
  AudioPlayer& player = *audioFile->player;
  // Seeking to the end or past it stops the sound: with a 10 second sound, 10000 reports position
  // 0 and then the stopped state.
  if (position >= player.duration()) {
    player.stop();
    evalJs(fmt::format("{0}({1},{2},{3:.3f});\n{0}({1},{4},{5});", kStatusFunction,
                       quoted(*mediaId), kPositionKind, 0.0, kStateKind, kStateStopped));
    return;
  }
  player.setCurrentTime(position);
  sendStatus(*mediaId, kPositionKind, fmt::format("{:f}", position));
}

void MVLSound::getCurrentPositionAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  // Stays -1 unless the sound is playing, so a paused, stopped or unknown sound also reports -1.
  double position = -1;
  if (audioFile && audioFile->player && audioFile->player->playing()) {
    position = roundedToMilliseconds(audioFile->player->currentTime());
  }
  // The position goes out twice, as a status for the id and as the command's result. Without an id
  // only the result can be sent.
  if (mediaId) {
    sendStatus(*mediaId, kPositionKind, fmt::format("{:.3f}", position));
  }
  sendPluginResult(MVLPluginResult::resultWithStatusMessageAsDouble(MVLCommandStatus::OK, position),
                   command.callbackIdText());
}

void MVLSound::setVolume(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile) {
    return;
  }
  const Json* given = command.argumentPointer(1, ArgumentType::Number);
  // The page's volume is a fraction; anything outside is brought to the nearest end.
  const double volume = std::clamp(given ? given->get<double>() : 1.0, 0.0, 1.0);
  // Kept in the record because there may be no player yet; play applies it later.
  audioFile->volume = volume;
  if (audioFile->player) {
    audioFile->player->setVolume(volume);
  }
}

// Resolves the target, checks for a microphone and asks for permission if it has not been granted.
// The recording itself begins in record, directly or from the permission callback.
void MVLSound::startRecordingAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  if (!mediaId) {
    return;
  }
  const Json source = command.argumentAtIndex(1);
  MVLAudioFile* audioFile = audioFileForResource(source, *mediaId, true, true);
  if (!audioFile || !audioFile->resourceURL) {
    sendError(*mediaId, kErrorAborted,
              fmt::format("Could not record audio at '{}'",
                          audioFile ? audioFile->resourcePath
                                    : (source.is_string() ? source.get<std::string>() : "")));
    return;
  }
  auto& devices = audioDevices();
  if (!devices.hasMicrophone()) {
    sendError(*mediaId, kErrorAborted, "Unable to record audio: no microphone");
    return;
  }
  if (devices.microphoneAuthorization() == MediaAuthorization::Granted) {
    record(*mediaId);
    return;
  }
  // _preparing is not set while the user is being asked, so other commands still run and may
  // release this id. That is why the callback holds a copy of the id and looks the record up
  // again.
  devices.requestMicrophone(
      [this, alive = std::weak_ptr<int>(_alive), mediaId = *mediaId](bool granted) {
        if (alive.expired()) {
          return;
        }
        if (granted) {
          record(mediaId);
          return;
        }
        constexpr std::string_view kDenied =
            "Error creating audio session, microphone permission denied.";
        log(kDenied);
        if (MVLAudioFile* audioFile = cached(mediaId)) {
          retire(std::move(audioFile->recorder), std::move(audioFile->recording));
        }
        sendError(mediaId, kErrorAborted, kDenied);
      });
}

void MVLSound::record(const std::string& mediaId) {
  // The record may have gone while the user was asked.
  MVLAudioFile* audioFile = cached(mediaId);
  const auto delegate = commandDelegate();
  if (!audioFile || !audioFile->resourceURL || !delegate) {
    return;
  }
  // A recording still running under this id is handed to retire, which lets it complete its own
  // file before the new one takes its place.
  retire(std::move(audioFile->recorder), std::move(audioFile->recording));
  // Recorded beside the source, which keeps its earlier bytes until the recording is complete:
  // a full disk or a kill midway loses nothing.
  auto starting = std::make_shared<StartingRecorder>();
  starting->file = PendingFile::beside(audioFile->resourceURL->filePath(), starting->error);
  if (!starting->file) {
    // Reports through the same failure path as a microphone that does not start.
    recordingStarted(nullptr, nullptr, false, starting->error, mediaId);
    return;
  }
  // The microphone's stream takes a while to start: on a worker, while later calls wait.
  _preparing = true;
  starting->recorder = audioDevices().createRecorder(starting->file->path());
  delegate->runInBackground([this, starting, mediaId, reset = _resets,
                             alive = std::weak_ptr<int>(_alive),
                             host = std::weak_ptr<MVLCommandDelegate>(delegate)] {
    starting->started = starting->recorder->record(std::nullopt, starting->error);
    runOnMainThread(host, [this, starting, mediaId, reset, alive] {
      // The recorder is heard on the main loop: it goes on the main thread, whatever happens.
      auto recorder = std::move(starting->recorder);
      auto file = std::move(starting->file);
      if (alive.expired()) {
        return;
      }
      _preparing = false;
      // After a reset or memory warning the new recorder belongs to no record. It is retired, so
      // one that did start is stopped in order and its file settled.
      if (reset == _resets) {
        recordingStarted(std::move(recorder), std::move(file), starting->started, starting->error,
                         mediaId);
      } else {
        retire(std::move(recorder), std::move(file));
      }
      runWaiting();
    });
  });
}

// Receives the result of a start on the main thread. A failed start is reported to the page, a
// recorder whose record has gone is retired without a word, and otherwise the record takes over
// both recorder and file.
void MVLSound::recordingStarted(std::unique_ptr<AudioRecorder> recorder,
                                std::shared_ptr<PendingFile> file, bool started,
                                const std::string& error, const std::string& mediaId) {
  MVLAudioFile* audioFile = cached(mediaId);
  if (!started) {
    // The recorder goes first: its file is then closed.
    recorder.reset();
    file.reset();
    logf("Failed to start recording using AVAudioRecorder: {}", error);
    sendError(mediaId, kErrorAborted, "Failed to start recording using AVAudioRecorder");
    return;
  }
  if (!audioFile) {
    retire(std::move(recorder), std::move(file));
    return;
  }
  // The callback takes its own share of the file before the record does, so the file lasts until
  // it is settled. The page hears success only if settle returns true, not merely because the
  // recorder ended well.
  recorder->onFinished = [this, mediaId, file](bool successfully) {
    audioRecorderDidFinishRecording(mediaId, file->settle(successfully));
  };
  audioFile->recorder = std::move(recorder);
  audioFile->recording = std::move(file);
  logf("Started recording audio sample '{}'", audioFile->resourcePath);
  sendStatus(mediaId, kStateKind, std::to_string(kStateRunning));
}

// Sends no status itself: the stopped state follows from audioRecorderDidFinishRecording, once the
// file has been settled.
void MVLSound::stopRecordingAudio(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile || !audioFile->recorder) {
    return;
  }
  logf("Stopped recording audio sample '{}'", audioFile->resourcePath);
  audioFile->recorder->stop();
}

void MVLSound::audioPlayerDidFinishPlaying(const std::string& mediaId, bool successfully) {
  MVLAudioFile* audioFile = cached(mediaId);
  if (audioFile) {
    logf("Finished playing audio sample '{}'", audioFile->resourcePath);
  }
  // A failed playback sends the decode error in place of the stopped state, not both.
  if (!successfully) {
    sendError(mediaId, kErrorDecode, "");
    return;
  }
  if (audioFile && audioFile->player) {
    audioFile->player->stop();
  }
  sendStatus(mediaId, kStateKind, std::to_string(kStateStopped));
}

// The page is told even when the record has gone; the record is needed only for the log line.
void MVLSound::audioRecorderDidFinishRecording(const std::string& mediaId, bool successfully) {
  if (MVLAudioFile* audioFile = cached(mediaId)) {
    logf("Finished recording audio sample '{}'", audioFile->resourcePath);
  }
  if (!successfully) {
    sendError(mediaId, kErrorDecode, "");
    return;
  }
  sendStatus(mediaId, kStateKind, std::to_string(kStateStopped));
}

// Takes over a recorder that its record no longer needs. One that is not recording is simply
// dropped. A running one gets a new onFinished in place of the one that reports to the page, so
// its file is settled without any status being sent.
void MVLSound::retire(std::unique_ptr<AudioRecorder> recorder, std::shared_ptr<PendingFile> file) {
  if (!recorder || !recorder->recording()) {
    return;
  }
  // Ownership moves into _finishingRecorders below; the plain pointer serves to find the entry
  // again.
  AudioRecorder* finishing = recorder.get();
  // Dropped on a later turn, not from inside its own callback.
  finishing->onFinished = [this, alive = std::weak_ptr<int>(_alive), finishing,
                           file = std::move(file)](bool complete) {
    if (file) {
      file->settle(complete);
    }
    runOnMainThread([this, alive, finishing] {
      if (!alive.expired()) {
        std::erase_if(_finishingRecorders,
                      [finishing](const auto& held) { return held.get() == finishing; });
      }
    });
  };
  // Even if stop reports the end at once, the erase waits for a later turn, by which time the
  // recorder is in the list.
  finishing->stop();
  _finishingRecorders.push_back(std::move(recorder));
}

void MVLSound::release(const MVLInvokedUrlCommand& command) {
  const auto mediaId = mediaIdOf(command);
  MVLAudioFile* audioFile = mediaId ? cached(*mediaId) : nullptr;
  if (!audioFile) {
    return;
  }
  if (audioFile->player && audioFile->player->playing()) {
    audioFile->player->stop();
  }
  // A running recording is not cut off by the release: its file is still completed, but the page
  // hears nothing more of it.
  retire(std::move(audioFile->recorder), std::move(audioFile->recording));
  _soundCache->erase(*mediaId);
  logf("Media with id {} released", *mediaId);
}

void MVLSound::onReset() {
  // Counted before the early return below, because work may be under way on a worker. If it
  // started with 4 and finds 5 on return, its result is not given to the new page.
  ++_resets;
  // Calls of the page that has gone are not run into the new one.
  _waiting.clear();
  // _preparing is left as it is: a worker still running clears it on return, and the new page's
  // commands wait until then.
  if (!_soundCache) {
    return;
  }
  for (auto& [mediaId, audioFile] : *_soundCache) {
    if (audioFile.player) {
      audioFile.player->stop();
    }
    retire(std::move(audioFile.recorder), std::move(audioFile.recording));
  }
  _soundCache->clear();
}

void MVLSound::onMemoryWarning() {
  // Recordings still finish their files; everything else goes with the cache.
  if (_soundCache) {
    for (auto& [mediaId, audioFile] : *_soundCache) {
      retire(std::move(audioFile.recorder), std::move(audioFile.recording));
    }
  }
  // The next command with a source makes a new cache. Volumes and resolved URLs are forgotten with
  // the old one.
  _soundCache.reset();
  // Makes a preparation still on its way drop its result. Unlike in onReset, the waiting commands
  // are kept, since the page that sent them is still there.
  ++_resets;
  MVLPlugin::onMemoryWarning();
}

}  // namespace mavrel
