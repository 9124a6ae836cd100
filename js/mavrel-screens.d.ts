// Types of the page modules "mavrel/splashscreen" and "mavrel/statusbar" (js/mavrel-screens.js).

export interface SplashScreen {
  /** A splash shown while another fades out replaces the fading one at once. */
  show(): void;
  /** Fades out over the preference FadeSplashScreenDuration (0.25 s, at most 10 s) when
   * FadeSplashScreen is true; otherwise goes at once. */
  hide(): void;
}

export interface StatusBar {
  /** Follows the host's answers: false once the status bar is hidden. */
  readonly isVisible: boolean;
  /** true: the page runs under a translucent bar; false: the bar is a strip above it. */
  overlaysWebView(overlays: boolean): void;
  styleDefault(): void;
  styleLightContent(): void;
  styleBlackTranslucent(): void;
  styleBlackOpaque(): void;
  /** "black", "white", "red", "darkGray", ...; "clear" is transparent. */
  backgroundColorByName(name: string): void;
  /** "#" and six hexadecimal digits. */
  backgroundColorByHexString(hex: string): void;
  hide(): void;
  show(): void;
  addEventListener(type: 'tap', listener: (event: { type: 'tap' }) => void): void;
  addEventListener(type: 'visibility', listener: (visible: boolean) => void): void;
}
