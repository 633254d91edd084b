// The requests the device drop-down sends and the top bar passes on to the root
// view: one list for both, so that the two cannot drift apart. The selection's
// "all" and "none" requests are named apart, each where it is sent.
export interface TransferRequests {
  selectDevice: [id: string];
  toggleSelection: [id: string];
  queryDevice: [];
  transfer: [];
  transferPatch: [];
  deleteFromDevice: [];
  cancelTransfer: [];
  exportManual: [];
  exportCompatible: [];
  deleteSelectedConverted: [];
}

export interface TransferDropdownRequests extends TransferRequests {
  selectAll: [];
  clearSelection: [];
}

/** How the top bar names the drop-down's requests for the root view. */
export interface HeaderTransferRequests extends TransferRequests {
  selectAllConverted: [];
  clearSelectionConverted: [];
}
