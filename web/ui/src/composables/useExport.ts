// Export packages and compatible-track folders; the device change brings them.
export function useExport() {
  return {
    exportManualPackage: async (): Promise<void> => {},
    exportCompatibleTracks: async (): Promise<void> => {},
  };
}
