// Types of the page module "mavrel/barcodescanner" (js/mavrel-barcodescanner.js).

export type BarcodeFormat =
  | 'QR_CODE' | 'DATA_MATRIX' | 'UPC_E' | 'UPC_A' | 'EAN_8' | 'EAN_13' | 'CODE_128' | 'CODE_39'
  | 'ITF';

export interface ScanResult {
  /** The code's text; empty when cancelled. */
  text: string;
  /** The code's format; empty when cancelled. */
  format: BarcodeFormat | '';
  /** 1 when the person cancelled, else 0. */
  cancelled: 0 | 1;
}

export interface BarcodeScanner {
  readonly Format: { readonly [Name in BarcodeFormat]: Name };
  /**
   * Opens the scanner screen until a code is read or the person cancels. Failures: "unable to
   * obtain video capture device" (no camera), "unable to obtain video capture device input" (no
   * permission, or no camera that way), "video capture device lost: ...", "a scan is already in
   * progress". `overlay` names an alternate overlay, which this host does not have: its own shows.
   */
  /** Without callbacks: a Promise of the code (`cancelled` 0). It rejects with mavrel.CancelError
   *  when the person cancels, else with an Error of the host's message. */
  scan(success?: undefined, failure?: undefined, overlay?: string): Promise<ScanResult>;
  scan(success: ((result: ScanResult) => void) | undefined,
       failure?: (message: string) => void, overlay?: string): void;
  /** Always fails with "encode function not supported". */
  encode(type: string, data: string): Promise<never>;
  encode(type: string, data: string, success: ((result: unknown) => void) | undefined,
         failure?: (message: string) => void): void;
}
