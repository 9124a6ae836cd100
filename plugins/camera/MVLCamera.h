#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MVLPlugin.h"
#include "images/Picture.h"
#include "plugins/camera/MVLPictureOptions.h"
#include "ports/Camera.h"
#include "ports/DevicePorts.h"
#include "ports/Screens.h"

namespace mavrel {

/// A finished picture's encoded bytes, before they become the page's result.
struct EncodedPicture {
  Bytes data;
  PictureEncoding encoding = PictureEncoding::Jpeg;
};

/// Takes a picture with the capture screen, or picks one (or a video) with the file picker, and
/// answers it as Base64 text, a temporary file's URL or the picked file's own URL. Served as
/// "Camera".
///
/// A desktop has no popovers: library pickers are dialogs over the window, so `popoverOptions`
/// are read and checked but place nothing, and "repositionPopover" answers nothing and changes
/// nothing.
class MVLCamera final : public MVLPlugin {
 public:
  explicit MVLCamera(WebView* webView);
  ~MVLCamera() override;
  std::string_view className() const override { return "MVLCamera"; }
  /// A new page: the open screen closes and answers nothing into the new page.
  void onReset() override;

  /// "mvl_photo_NNN.EXT" in `folder`: the first number from 1 up that names no file.
  static std::filesystem::path tempFilePath(const std::filesystem::path& folder,
                                            std::string_view extension);
  /// The picture as the options want it: the edited part, upright when asked, scaled into the
  /// target size; and its encoding. Pictures from files are always turned upright, since the
  /// encoders record no orientation.
  static std::optional<EncodedPicture> processImage(Picture picture,
                                                    const MVLPictureOptions& options);

 private:
  struct Operation;

  void takePicture(const MVLInvokedUrlCommand& command);
  void cleanup(const MVLInvokedUrlCommand& command);
  void repositionPopover(const MVLInvokedUrlCommand& command);

  void begin(MVLPictureOptions options, std::string callbackId);
  void showCapture();
  void askForCameraAccess();
  void showAccessAlert();
  void showPicker();
  void captured(std::optional<CapturedPicture> picture, const std::string& failure);
  void picked(std::optional<std::filesystem::path> file);
  void finishPicture(std::optional<EncodedPicture> picture, std::string error);
  void addPosition(EncodedPicture picture);
  void answer(const MVLPluginResult& result);
  void answerCancel();
  /// Ends the operation in progress without answering it.
  void abandon();
  CameraPort& camera();
  /// The work's result reaches `then` on the main thread while the operation lasts.
  template <typename Result>
  void inBackground(std::function<Result()> work, std::function<void(Result)> then);

  std::unique_ptr<CameraPort> _camera;
  std::unique_ptr<Operation> _operation;
  // Answered operations, whose screens go on the next turn.
  std::vector<std::unique_ptr<Operation>> _retired;
  std::shared_ptr<int> _alive = std::make_shared<int>();
};

}  // namespace mavrel
