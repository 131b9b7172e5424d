'''Location service mock template for python-dbusmock.

The manager hands out clients; a client refuses to start without a desktop
id. What a start does is set with the mock's SetMode:
  "allow"  start succeeds and the first position follows shortly after;
  "nofix"  start succeeds and no position ever comes;
  "badfix" start succeeds and the position that follows has no coordinates;
  "deny"   start fails with AccessDenied;
  "error"  start fails with another error.
SetPosition sets the coordinates of later fixes; SetAvailableAccuracyLevel
changes the manager's property (and so signals PropertiesChanged).
'''

import dbus
from gi.repository import GLib
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'InUse': False,
        'AvailableAccuracyLevel': dbus.UInt32(parameters.get('AvailableAccuracyLevel', 8)),
    }, signature='sv'))
    mockobject.geo = {
        'mode': parameters.get('mode', 'allow'),
        'latitude': 48.858222,
        'longitude': 2.2945,
        'clients': 0,
        'locations': 0,
        'starts': 0,
    }


def _new_client():
    geo = mockobject.geo
    geo['clients'] += 1
    path = f'/org/freedesktop/GeoClue2/Client/{geo["clients"]}'
    mockobject.objects[MAIN_OBJ].AddObject(
        path, CLIENT_IFACE,
        {
            'Location': dbus.ObjectPath('/'),
            'DesktopId': '',
            'RequestedAccuracyLevel': dbus.UInt32(0),
            'DistanceThreshold': dbus.UInt32(0),
            'TimeThreshold': dbus.UInt32(0),
            'Active': False,
        },
        [
            ('Start', '', '', 'self.ClientStart()'),
            ('Stop', '', '', 'self.Set("%s", "Active", False)' % CLIENT_IFACE),
        ])
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def CreateClient(_):
    return _new_client()


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def GetClient(_):
    return _new_client()


@dbus.service.method(MAIN_IFACE, in_signature='o', out_signature='')
def DeleteClient(self, path):
    if path in mockobject.objects:
        self.RemoveObject(path)


def _client_start(self):
    geo = mockobject.geo
    geo['starts'] += 1
    if self.Get(CLIENT_IFACE, 'DesktopId') == '':
        raise dbus.exceptions.DBusException('no desktop id', name='org.freedesktop.DBus.Error.AccessDenied')
    if geo['mode'] == 'deny':
        raise dbus.exceptions.DBusException('not allowed', name='org.freedesktop.DBus.Error.AccessDenied')
    if geo['mode'] == 'error':
        raise dbus.exceptions.DBusException('broken', name='org.freedesktop.DBus.Error.Failed')
    self.Set(CLIENT_IFACE, 'Active', True)
    if geo['mode'] == 'nofix':
        return
    client_path = self.path

    def fix():
        if client_path not in mockobject.objects:
            return False
        geo['locations'] += 1
        location_path = f'{client_path}/Location/{geo["locations"]}'
        properties = {
            'Latitude': dbus.Double(geo['latitude']),
            'Longitude': dbus.Double(geo['longitude']),
            'Accuracy': dbus.Double(30.0),
            'Altitude': dbus.Double(0.0),
            'Speed': dbus.Double(-1.0),
            'Heading': dbus.Double(-1.0),
            'Description': '',
        }
        if geo['mode'] == 'badfix':
            del properties['Latitude']
            del properties['Longitude']
        mockobject.objects[MAIN_OBJ].AddObject(
            location_path, LOCATION_IFACE, properties, [])
        client = mockobject.objects[client_path]
        old = client.Get(CLIENT_IFACE, 'Location')
        client.Set(CLIENT_IFACE, 'Location', dbus.ObjectPath(location_path))
        client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo',
                          [old, dbus.ObjectPath(location_path)])
        return False

    GLib.timeout_add(20, fix)


mockobject.DBusMockObject.ClientStart = _client_start


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetMode(_, mode):
    mockobject.geo['mode'] = mode


@dbus.service.method(MOCK_IFACE, in_signature='dd', out_signature='')
def SetPosition(_, latitude, longitude):
    mockobject.geo['latitude'] = latitude
    mockobject.geo['longitude'] = longitude


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetAvailableAccuracyLevel(self, level):
    self.UpdateProperties(MAIN_IFACE, {'AvailableAccuracyLevel': dbus.UInt32(level)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Starts(_):
    return dbus.UInt32(mockobject.geo['starts'])
