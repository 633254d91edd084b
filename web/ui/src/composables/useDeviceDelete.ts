// Deleting tracks from the phone; the device change brings the command itself.
export function useDeviceDelete() {
  return {
    deleteTracksFromDevice: async (): Promise<void> => {
      throw new Error('not available yet');
    },
  };
}
