// Types of the page module "mavrel/network" (js/mavrel-network.js).

export type ConnectionType = 'unknown' | 'ethernet' | 'wifi' | 'cellular' | 'none';

export declare const Connection: {
  UNKNOWN: 'unknown'; ETHERNET: 'ethernet'; WIFI: 'wifi'; CELL: 'cellular'; NONE: 'none';
};

/** The type now, then at every change, to the same callback; every callback given keeps hearing. */
export declare function getConnectionInfo(success: (type: ConnectionType) => void,
                                          error?: (error: unknown) => void): null;
/** The type now; leaves the callbacks given before listening. */
export declare function getConnectionInfo(): Promise<ConnectionType>;
/** The last type heard; null before the first. */
export declare function type(): ConnectionType | null;
