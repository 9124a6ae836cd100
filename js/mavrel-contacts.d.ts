// Types of the page module "mavrel/contacts" (js/mavrel-contacts.js).

export interface ContactField {
  /** The item's id within the contact; keep it to update or (with value "") remove the item. */
  id?: number;
  /** "work", "home", "other", "mobile", "pager", "fax", "profile", ... */
  type?: string | null;
  value?: string | null;
  pref?: boolean;
}

export interface ContactAddress {
  id?: number;
  type?: string | null;
  /** The string "false" as read back. */
  pref?: boolean | string;
  streetAddress?: string | null;
  locality?: string | null;
  region?: string | null;
  postalCode?: string | null;
  country?: string | null;
}

export interface ContactName {
  givenName?: string | null;
  familyName?: string | null;
  middleName?: string | null;
  honorificPrefix?: string | null;
  honorificSuffix?: string | null;
  /** Read only: the name as a whole. */
  formatted?: string | null;
}

export interface ContactOrganization {
  name?: string | null;
  title?: string | null;
  department?: string | null;
  type?: string | null;
  pref?: boolean | string;
}

export interface Contact {
  /** The record's id; absent or -1 for a contact never saved. */
  id?: number;
  displayName?: string | null;
  name?: ContactName | null;
  nickname?: string | null;
  phoneNumbers?: ContactField[] | null;
  emails?: ContactField[] | null;
  urls?: ContactField[] | null;
  addresses?: ContactAddress[] | null;
  /** Instant messaging: type is the service ("aim", "icq", "msn", "yahoo", "other"). */
  ims?: ContactField[] | null;
  organizations?: ContactOrganization[] | null;
  /** Milliseconds since 1970-01-01 UTC. */
  birthday?: number;
  note?: string | null;
  /** On save, value is a path or file URL of a picture in the application's folders (Documents,
   * Library, Caches, the temporary folder or the package's www/; any other is refused); read
   * back, a path of a copy in the temporary folder. */
  photos?: Array<{ value: string; type?: string; pref?: boolean | string }> | null;
}

export interface FindOptions {
  /** Text to look for in the searched fields; empty or absent: every contact. */
  filter?: string;
  /** All matches instead of the first. */
  multiple?: boolean;
  /** Fields of the answers ("*" or empty: all). */
  desiredFields?: string[];
}

export declare class ContactError extends Error {
  static readonly UNKNOWN_ERROR: 0;
  static readonly INVALID_ARGUMENT_ERROR: 1;
  static readonly IO_ERROR: 4;
  static readonly PERMISSION_DENIED_ERROR: 20;
  constructor(code: number);
  name: 'ContactError';
  code: 0 | 1 | 4 | 20;
  /** Readable text of the code, such as "Access to the contacts was refused". */
  message: string;
}

type Failure = (error: ContactError) => void;

export function find(fields: string[], options: FindOptions | null, success: (found: Contact[]) => void, failure?: Failure): null;
export function find(fields: string[], options?: FindOptions | null): Promise<Contact[]>;
export function save(contact: Contact, success: (saved: Contact) => void, failure?: Failure): null;
export function save(contact: Contact): Promise<Contact>;
export function remove(id: number, success: () => void, failure?: Failure): null;
export function remove(id: number): Promise<void>;
/** A cancelled picker calls neither callback; its Promise rejects with mavrel.CancelError. */
export function pickContact(fields: string[] | null, success: (picked: Contact) => void, failure?: Failure): null;
export function pickContact(fields?: string[] | null): Promise<Contact>;
/** As pickContact: a cancel calls neither callback; its Promise rejects with mavrel.CancelError. */
export function chooseContact(options: { allowsEditing?: boolean; fields?: string[] } | null, success: (picked: Contact) => void, failure?: Failure): null;
export function chooseContact(options?: { allowsEditing?: boolean; fields?: string[] } | null): Promise<Contact>;
/** Answers the new contact's id, or -1 when the user cancelled; fails with PERMISSION_DENIED_ERROR when access is refused, UNKNOWN_ERROR when there is no address book. */
export function newContact(success: (id: number) => void, failure?: Failure): null;
/** The new contact's id; rejects with mavrel.CancelError when the user cancelled. */
export function newContact(): Promise<number>;
/** Answers nothing when the contact is shown; fails with UNKNOWN_ERROR when it does not exist. */
export function displayContact(id: number, options: { allowsEditing?: boolean } | null, success: () => void, failure?: Failure): null;
