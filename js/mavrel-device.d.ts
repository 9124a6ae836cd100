// Types of the page module "mavrel/device" (js/mavrel-device.js).

export interface DeviceInfo {
  manufacturer: string;
  model: string;
  /** "Linux". */
  platform: string;
  version: string;
  /** Stays the same for the installation. */
  uuid: string;
  mavrel: string;
}

export declare function getInfo(success: (info: DeviceInfo) => void,
                                error?: (error: unknown) => void): null;
export declare function getInfo(): Promise<DeviceInfo>;
