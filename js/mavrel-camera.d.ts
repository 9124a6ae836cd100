// Types of the page module "mavrel/camera" (js/mavrel-camera.js).

export interface PopoverOptions {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  /** 1 up, 2 down, 4 left, 8 right, 15 any (any other value). */
  arrowDir?: number;
}

export interface CameraOptions {
  /** JPEG quality in percent, 0 to 100 (50). */
  quality?: number;
  /** 0 Base64 text, 1 file URL (default), 2 the library's own URL: an assets-library URL of the
   * picture, saved into the photo library first (in a window the user's Pictures folder,
   * XDG_PICTURES_DIR or ~/Pictures; with a devices file its photos.folder). */
  destinationType?: number;
  /** 0 photo library, 1 camera (default), 2 saved photos. */
  sourceType?: number;
  /** Both or neither: the picture is fitted inside them. Pictures of more than 32767 pixels a
   * side or 100 million pixels, and picture files over 512 MiB, are refused. */
  targetWidth?: number;
  targetHeight?: number;
  /** 0 JPEG (default), 1 PNG. */
  encodingType?: number;
  /** 0 pictures (default), 1 videos, 2 both (library sources). */
  mediaType?: number;
  /** Offers a square crop step after the picture is taken. */
  allowEdit?: boolean;
  correctOrientation?: boolean;
  saveToPhotoAlbum?: boolean;
  popoverOptions?: PopoverOptions;
  /** 0 rear (default), 1 front. */
  cameraDirection?: number;
}

export interface PopoverHandle {
  /** Desktops have no popovers: does nothing. */
  setPosition(options: PopoverOptions): void;
}

export interface Camera {
  readonly DestinationType: { DATA_URL: 0; FILE_URI: 1; NATIVE_URI: 2 };
  readonly EncodingType: { JPEG: 0; PNG: 1 };
  readonly MediaType: { PICTURE: 0; VIDEO: 1; ALLMEDIA: 2 };
  readonly PictureSourceType: { PHOTOLIBRARY: 0; CAMERA: 1; SAVEDPHOTOALBUM: 2 };
  readonly Direction: { BACK: 0; FRONT: 1 };
  readonly PopoverArrowDirection: {
    ARROW_UP: 1; ARROW_DOWN: 2; ARROW_LEFT: 4; ARROW_RIGHT: 8; ARROW_ANY: 15;
  };
  /** Answers once: the picture (as the destination says) or a message such as
   *  "no image selected", "No camera available", "has no access to camera". */
  getPicture(success: (result: string) => void, failure: (message: string) => void,
             options?: CameraOptions): PopoverHandle;
  /** Without callbacks: a Promise of the picture. It rejects with mavrel.CancelError ("no image
   *  selected") when no picture was taken or chosen, else with an Error of the host's message. */
  getPicture(options?: CameraOptions): Promise<string>;
  /** Deletes the temporary pictures the plugin wrote. */
  cleanup(success: () => void, failure?: (message: string) => void): void;
  cleanup(): Promise<void>;
}
